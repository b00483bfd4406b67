#include "nirvel/trayapp.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "ipc/pipe.h"
#include "winshell/winshell.h"

namespace tolvo::nirvel {
namespace {

namespace box = winshell::box;

// A path from UTF-8 text; a narrow string would be read in the Windows ANSI code page.
std::filesystem::path utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

base::Result<ipc::Response> askPipe(const TrayDeps& deps, const ipc::PipeName& pipe,
                                    std::chrono::milliseconds limit, std::string cmd,
                                    std::vector<std::string> paths = {}) {
  ipc::Request req;
  req.Cmd = std::move(cmd);
  req.Paths = std::move(paths);
  req.Session = deps.mySession ? deps.mySession() : -1;
  return deps.call(pipe, limit, req);
}

int show(const TrayDeps& deps, std::string_view text, unsigned flags) {
  return deps.messageBox ? deps.messageBox(text, flags) : 0;
}

base::Status writeReport(const std::filesystem::path& path, std::string_view text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A report exported earlier in the same minute is replaced, even if someone made it read-only.
  if (fs::exists(path, ec))
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    int err = errno != 0 ? errno : EIO;
    return base::fail(base::Error::fromErrno(err));
  }
  out.write("\xEF\xBB\xBF", 3);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    int err = errno != 0 ? errno : EIO;
    return base::fail(base::Error::fromErrno(err));
  }
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  return base::ok();
}

}  // namespace

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string trayStatusLine(bool reachable, const ipc::Response& last) {
  if (!reachable) return "El servicio no responde";
  if (last.Paused) return "Cerrado: los técnicos no pueden conectarse";
  if (!last.Techs.empty()) return "Conectado: " + joinNames(last.Techs);
  if (last.Online) return "En línea con Quesna";
  return "Sin conexión con Quesna (reintentando)";
}

std::string connectionLogFileName(base::SysTime t, int offsetSeconds) {
  using namespace std::chrono;
  auto local = floor<minutes>(t) + seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<minutes>(local - day)};
  return fmt::format("Tolvo - últimas conexiones {:04}-{:02}-{:02} {:02}.{:02}.txt",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

TrayApp::TrayApp(TrayDeps deps) : deps_(std::move(deps)) {}

TrayApp::~TrayApp() {
  tasks_.joinAll();
}

base::Result<ipc::Response> TrayApp::ask(const ipc::PipeName& pipe, std::chrono::milliseconds limit,
                                         std::string cmd, std::vector<std::string> paths) {
  return askPipe(deps_, pipe, limit, std::move(cmd), std::move(paths));
}

std::optional<TrayShow> TrayApp::poll() {
  auto answer = ask(deps_.servicePipe, kPollLimit, "estado");
  if (!answer) {
    if (deps_.serviceExists && !deps_.serviceExists()) return std::nullopt;
    // Capped: only "fewer than three" matters, and the tray may run for months.
    if (failures_ < 3) ++failures_;
  } else {
    failures_ = 0;
  }
  TraySnapshot snap;
  {
    std::lock_guard l(mu_);
    if (answer) snap_.last = *answer;
    snap_.reachable = failures_ < 3;
    snap = snap_;
  }
  TrayShow s;
  s.icon = snap.reachable && snap.last.Online && !snap.last.Paused ? kIconOnline : kIconOffline;
  s.tooltip = "Tolvo Nirvel – " + trayStatusLine(snap.reachable, snap.last);
  std::string joined = joinNames(snap.last.Techs);
  if (!joined.empty() && joined != announced_) {
    s.balloon = joined + " (Quesna) está conectado a este equipo.";
  }
  // Remembered when empty too, so that a technician who comes back later is announced again.
  announced_ = joined;
  return s;
}

TraySnapshot TrayApp::snapshot() const {
  std::lock_guard l(mu_);
  return snap_;
}

void TrayApp::inBackground(std::function<void()> fn) {
  auto run = fn;
  // Without a thread to spare the order still happens, only on the caller's thread.
  if (!tasks_.spawn([fn = std::move(fn)](std::stop_token) { fn(); })) run();
}

std::vector<tray::Item> TrayApp::menu() {
  TraySnapshot snap = snapshot();
  std::vector<tray::Item> items;
  items.push_back(tray::label(snap.last.Name.empty() ? std::string(kTrayTitle)
                                                     : "Tolvo Nirvel · " + snap.last.Name));
  items.push_back(tray::label(trayStatusLine(snap.reachable, snap.last)));
  if (!snap.last.Techs.empty()) {
    std::string names = joinNames(snap.last.Techs);
    items.push_back(tray::action("Desconectar al técnico", [this, names] {
      int answer = show(deps_, "¿Desconectar a " + names + " de este equipo?",
                        box::kYesNo | box::kIconQuestion);
      if (answer == box::kAnswerYes) inBackground([this] { sendOrder("desconectar"); });
    }));
  }
  items.push_back(tray::action("Registro de últimas conexiones",
                               [this] { inBackground([this] { saveConnectionLog(); }); }));
  items.push_back(tray::separator());
  if (snap.last.Paused) {
    tray::Item resume = tray::action("Activar Tolvo Nirvel",
                                     [this] { inBackground([this] { sendOrder("reanudar"); }); });
    resume.Default = true;
    items.push_back(std::move(resume));
  } else {
    items.push_back(tray::action("Cerrar Tolvo Nirvel", [this] {
      int answer = show(deps_,
                        "Mientras Tolvo Nirvel esté cerrado, los técnicos de Quesna no podrán "
                        "conectarse a este equipo.\n\nSe volverá a activar al reiniciar el equipo, "
                        "o antes desde este mismo icono.\n\n¿Cerrar Tolvo Nirvel?",
                        box::kYesNo | box::kIconWarning | box::kDefaultSecond);
      if (answer == box::kAnswerYes) inBackground([this] { sendOrder("pausar"); });
    }));
  }
  return items;
}

void TrayApp::sendOrder(const std::string& cmd) {
  auto answer = ask(deps_.servicePipe, kOrderLimit, cmd);
  if (!answer) {
    show(deps_, "El servicio Tolvo Nirvel no responde.", box::kIconWarning);
  } else if (!answer->OK && !answer->Msg.empty()) {
    show(deps_, answer->Msg, box::kIconInformation);
  }
}

void TrayApp::saveConnectionLog() {
  nirvel::saveConnectionLog(deps_);
}

void saveConnectionLog(const TrayDeps& deps) {
  auto answer = askPipe(deps, deps.servicePipe, kReportLimit, "conexiones");
  if (!answer || !answer->OK) {
    show(deps, "No se ha podido leer el registro: el servicio Tolvo Nirvel no responde.",
         box::kIconWarning);
    return;
  }
  base::SysTime now = deps.now ? deps.now() : std::chrono::system_clock::now();
  auto path =
      deps.desktopDir() / utf8Path(connectionLogFileName(now, base::localOffsetSeconds(now)));
  if (auto st = writeReport(path, answer->Msg); !st) {
    show(deps, "No se ha podido guardar el registro en el escritorio: " + st.error().text(),
         box::kIconWarning);
    return;
  }
  if (deps.openText) deps.openText(path);
}

void OpenStatus(const TrayDeps& deps) {
  if (deps.serviceExists && !deps.serviceExists()) {
    show(deps, "Tolvo Nirvel no está instalado en este equipo.", box::kIconWarning);
    return;
  }
  if (deps.trayRunning && !deps.trayRunning() && deps.startTray) deps.startTray();
  auto answer = askPipe(deps, deps.servicePipe, kOrderLimit, "estado");
  if (!answer) {
    show(deps, "El servicio Tolvo Nirvel no responde. Reinicia el equipo o reinstálalo.",
         box::kIconWarning);
    return;
  }
  std::string name = answer->Name;
  if (name.empty() && deps.hostName) name = deps.hostName();
  if (!answer->Paused) {
    std::string text = answer->Online
                           ? "Activo y en línea con Quesna."
                           : "Sin conexión con Quesna en este momento (se reintenta solo).";
    if (!answer->Techs.empty()) text += "\nConectado ahora: " + joinNames(answer->Techs) + ".";
    show(deps,
         "Tolvo Nirvel · «" + name + "»\n\n" + text +
             "\n\nEstá en los iconos ocultos de la barra de tareas (flecha junto al reloj): desde "
             "ahí puedes desconectar al técnico o cerrarlo.",
         box::kIconInformation);
    return;
  }
  int choice = show(deps,
                    "Tolvo Nirvel está cerrado en este equipo («" + name +
                        "»): los técnicos de Quesna no pueden conectarse.\n\n¿Activarlo ahora?",
                    box::kYesNo | box::kIconQuestion);
  if (choice != box::kAnswerYes) return;
  // The outcome shows at the tray's next poll; the box only confirms the request went out.
  (void)askPipe(deps, deps.servicePipe, kOrderLimit, "reanudar");
  show(deps, "Tolvo Nirvel vuelve a estar activo.", box::kIconInformation);
}

void SendToTech(const std::vector<std::string>& paths, const TrayDeps& deps) {
  if (paths.empty()) {
    show(deps,
         "Para enviar archivos al técnico, selecciónalos en el Explorador y usa\nclic derecho > "
         "Enviar a > Tolvo.",
         box::kIconInformation);
    return;
  }
  std::string message = "Ahora mismo no hay ninguna sesión de soporte de Quesna en este equipo.";
  for (const ipc::PipeName& pipe : {kAttendedPipe, deps.servicePipe}) {
    auto answer = askPipe(deps, pipe, kOrderLimit, "enviar", paths);
    if (!answer) continue;  // nothing listening there
    if (answer->OK) return;
    if (!answer->Msg.empty()) message = answer->Msg;
  }
  show(deps, message, box::kIconInformation);
}

TrayDeps commonTrayDeps() {
  TrayDeps d;
  d.call = [](const ipc::PipeName& pipe, std::chrono::milliseconds limit, const ipc::Request& req) {
    return ipc::Call(pipe, limit, req);
  };
  d.mySession = [] { return ipc::MySession(); };
  d.serviceExists = [] { return serviceExists(); };
  d.now = [] { return std::chrono::system_clock::now(); };
  return d;
}

}  // namespace tolvo::nirvel
