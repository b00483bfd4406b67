#include "nirvel/trayapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "winshell/winshell.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace box = winshell::box;

struct Sent {
  std::string pipe;
  std::string cmd;
  std::vector<std::string> paths;
  int session;
  std::chrono::milliseconds limit;
  friend bool operator==(const Sent&, const Sent&) = default;
};

struct Shown {
  std::string text;
  unsigned flags;
};

// The service and the attended product as pipes that answer from a script, and a user who
// answers message boxes from another. Used from the orders' background threads too.
class FakeDesk {
 public:
  // An answer for the next request to `pipe`; nullopt: nobody listens there.
  void answer(std::string_view pipe, std::optional<ipc::Response> r) {
    std::lock_guard l(mu_);
    answers_[std::string(pipe)].push_back(std::move(r));
  }
  void pressNext(int button) {
    std::lock_guard l(mu_);
    buttons_.push_back(button);
  }

  TrayDeps deps() {
    TrayDeps d;
    d.call = [this](const ipc::PipeName& pipe, std::chrono::milliseconds limit,
                    const ipc::Request& req) -> base::Result<ipc::Response> {
      std::lock_guard l(mu_);
      sent_.push_back({std::string(pipe.name), req.Cmd, req.Paths, req.Session, limit});
      auto& q = answers_[std::string(pipe.name)];
      std::optional<ipc::Response> r;
      if (!q.empty()) {
        r = q.front();
        q.pop_front();
      }
      if (!r) return base::fail("el servicio no responde");
      return *r;
    };
    d.mySession = [] { return 3; };
    d.serviceExists = [this] { return installed.load(); };
    d.messageBox = [this](std::string_view text, unsigned flags) {
      std::lock_guard l(mu_);
      shown_.push_back({std::string(text), flags});
      if (buttons_.empty()) return box::kAnswerOk;
      int b = buttons_.front();
      buttons_.pop_front();
      return b;
    };
    d.desktopDir = [this] { return desktop; };
    d.openText = [this](const std::filesystem::path& p) {
      std::lock_guard l(mu_);
      opened_.push_back(p);
    };
    d.trayRunning = [this] { return trayRunning.load(); };
    d.startTray = [this] { ++traysStarted; };
    d.hostName = [] { return std::string("PC-RECEPCION"); };
    d.now = [this] { return now; };
    return d;
  }

  std::vector<Sent> sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.cmd);
    return out;
  }
  std::vector<Shown> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }
  std::vector<std::filesystem::path> opened() {
    std::lock_guard l(mu_);
    return opened_;
  }

  std::atomic<bool> installed{true};
  std::atomic<bool> trayRunning{true};
  std::atomic<int> traysStarted{0};
  std::filesystem::path desktop;
  base::SysTime now = std::chrono::system_clock::now();

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::optional<ipc::Response>>> answers_;  // guarded by mu_
  std::deque<int> buttons_;                                                  // guarded by mu_
  std::vector<Sent> sent_;                                                   // guarded by mu_
  std::vector<Shown> shown_;                                                 // guarded by mu_
  std::vector<std::filesystem::path> opened_;                                // guarded by mu_
};

constexpr std::string_view kService = "TolvoNirvel-control";
constexpr std::string_view kAttended = "TolvoLumbo-control";

ipc::Response state(bool online, bool paused = false, std::vector<std::string> techs = {},
                    std::string name = {}) {
  ipc::Response r;
  r.OK = true;
  r.Online = online;
  r.Paused = paused;
  r.Techs = std::move(techs);
  r.Name = std::move(name);
  return r;
}

ipc::Response refused(std::string msg) {
  return ipc::reply(false, std::move(msg));
}

TEST(TrayApp, StatusLineTakesTheFirstRuleThatApplies) {
  struct Case {
    bool reachable;
    ipc::Response last;
    std::string want;
  } cases[] = {
      {false, state(true, true, {"Ana"}), "El servicio no responde"},
      {true, state(true, true, {"Ana"}), "Cerrado: los técnicos no pueden conectarse"},
      {true, state(false, false, {"Ana", "Luis"}), "Conectado: Ana, Luis"},
      {true, state(true), "En línea con Quesna"},
      {true, state(false), "Sin conexión con Quesna (reintentando)"},
      {true, ipc::Response{}, "Sin conexión con Quesna (reintentando)"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayStatusLine(c.reachable, c.last), c.want);
}

// One poll after another, as the poll thread sees them: what the icon shows after each.
TEST(TrayApp, PollsTurnIntoIconTooltipAndBalloons) {
  FakeDesk desk;
  TrayApp app(desk.deps());
  const std::string kBalloon = " (Quesna) está conectado a este equipo.";
  struct Step {
    const char* what;
    std::optional<ipc::Response> answer;
    int icon;
    std::string tooltip;
    std::optional<std::string> balloon;
  } steps[] = {
      {"on line", state(true), kIconOnline, "Tolvo Nirvel – En línea con Quesna", std::nullopt},
      {"two technicians", state(true, false, {"Ana", "Luis"}), kIconOnline,
       "Tolvo Nirvel – Conectado: Ana, Luis", "Ana, Luis" + kBalloon},
      {"the same pair again", state(true, false, {"Ana", "Luis"}), kIconOnline,
       "Tolvo Nirvel – Conectado: Ana, Luis", std::nullopt},
      {"first failed poll keeps the last answer", std::nullopt, kIconOnline,
       "Tolvo Nirvel – Conectado: Ana, Luis", std::nullopt},
      {"second failed poll", std::nullopt, kIconOnline, "Tolvo Nirvel – Conectado: Ana, Luis",
       std::nullopt},
      {"third failed poll", std::nullopt, kIconOffline, "Tolvo Nirvel – El servicio no responde",
       std::nullopt},
      {"fourth failed poll", std::nullopt, kIconOffline, "Tolvo Nirvel – El servicio no responde",
       std::nullopt},
      {"back, they left", state(true), kIconOnline, "Tolvo Nirvel – En línea con Quesna",
       std::nullopt},
      {"one comes back", state(true, false, {"Luis"}), kIconOnline,
       "Tolvo Nirvel – Conectado: Luis", "Luis" + kBalloon},
      {"paused is red even on line", state(true, true), kIconOffline,
       "Tolvo Nirvel – Cerrado: los técnicos no pueden conectarse", std::nullopt},
      {"off line", state(false), kIconOffline,
       "Tolvo Nirvel – Sin conexión con Quesna (reintentando)", std::nullopt},
  };
  for (const auto& s : steps) {
    desk.answer(kService, s.answer);
    auto show = app.poll();
    ASSERT_TRUE(show) << s.what;
    EXPECT_EQ(show->icon, s.icon) << s.what;
    EXPECT_EQ(show->tooltip, s.tooltip) << s.what;
    EXPECT_EQ(show->balloon, s.balloon) << s.what;
  }
  auto sent = desk.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (Sent{std::string(kService), "estado", {}, 3, 4000ms}));
}

TEST(TrayApp, APollEndsTheTrayOnlyWhenTheServiceIsGone) {
  FakeDesk desk;
  TrayApp app(desk.deps());
  desk.answer(kService, std::nullopt);
  EXPECT_TRUE(app.poll()) << "installed but not answering: keep polling";
  desk.installed = false;
  desk.answer(kService, state(true));
  EXPECT_TRUE(app.poll()) << "an answer wins over what the service manager says";
  desk.answer(kService, std::nullopt);
  EXPECT_FALSE(app.poll());
}

std::vector<std::string> texts(const std::vector<tray::Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Sep ? "---" : i.Text);
  return out;
}

TEST(TrayApp, MenuFollowsTheLastAnswer) {
  FakeDesk desk;
  TrayApp app(desk.deps());
  EXPECT_THAT(texts(app.menu()),
              ElementsAre("Tolvo Nirvel", "Sin conexión con Quesna (reintentando)",
                          "Registro de últimas conexiones", "---", "Cerrar Tolvo Nirvel"));

  desk.answer(kService, state(true, false, {"Ana", "Luis"}, "Recepción"));
  ASSERT_TRUE(app.poll());
  auto items = app.menu();
  EXPECT_THAT(texts(items), ElementsAre("Tolvo Nirvel · Recepción", "Conectado: Ana, Luis",
                                        "Desconectar al técnico", "Registro de últimas conexiones",
                                        "---", "Cerrar Tolvo Nirvel"));
  EXPECT_TRUE(items[0].Disabled);
  EXPECT_TRUE(items[1].Disabled);
  EXPECT_FALSE(items[2].Disabled);
  EXPECT_FALSE(items[5].Default);

  // Unreachable now: the entries still follow the last answer, the status line does not.
  for (int i = 0; i < 3; ++i) {
    desk.answer(kService, std::nullopt);
    ASSERT_TRUE(app.poll());
  }
  EXPECT_THAT(
      texts(app.menu()),
      ElementsAre("Tolvo Nirvel · Recepción", "El servicio no responde", "Desconectar al técnico",
                  "Registro de últimas conexiones", "---", "Cerrar Tolvo Nirvel"));

  desk.answer(kService, state(true, true));
  ASSERT_TRUE(app.poll());
  items = app.menu();
  EXPECT_THAT(texts(items),
              ElementsAre("Tolvo Nirvel", "Cerrado: los técnicos no pueden conectarse",
                          "Registro de últimas conexiones", "---", "Activar Tolvo Nirvel"));
  EXPECT_TRUE(items[4].Default);
}

TEST(TrayApp, MenuOrdersAskFirstAndReportWhatWentWrong) {
  const unsigned kCloseFlags = box::kYesNo | box::kIconWarning | box::kDefaultSecond;
  const std::string kCloseText =
      "Mientras Tolvo Nirvel esté cerrado, los técnicos de Quesna no podrán conectarse a este "
      "equipo.\n\nSe volverá a activar al reiniciar el equipo, o antes desde este mismo "
      "icono.\n\n¿Cerrar Tolvo Nirvel?";
  struct Case {
    const char* what;
    ipc::Response poll;
    std::string entry;
    std::optional<int> button;                 // the answer to the confirmation
    std::optional<ipc::Response> orderAnswer;  // nullopt: the pipe fails
    std::vector<std::string> wantCommands;     // after the poll's "estado"
    std::vector<std::pair<std::string, unsigned>> wantShown;
  } cases[] = {
      {"disconnect, yes",
       state(true, false, {"Ana", "Luis"}),
       "Desconectar al técnico",
       box::kAnswerYes,
       ipc::reply(true),
       {"desconectar"},
       {{"¿Desconectar a Ana, Luis de este equipo?", box::kYesNo | box::kIconQuestion}}},
      {"disconnect, no",
       state(true, false, {"Ana"}),
       "Desconectar al técnico",
       box::kAnswerNo,
       ipc::reply(true),
       {},
       {{"¿Desconectar a Ana de este equipo?", box::kYesNo | box::kIconQuestion}}},
      {"close, yes",
       state(true),
       "Cerrar Tolvo Nirvel",
       box::kAnswerYes,
       ipc::reply(true),
       {"pausar"},
       {{kCloseText, kCloseFlags}}},
      {"close, no",
       state(true),
       "Cerrar Tolvo Nirvel",
       box::kAnswerNo,
       ipc::reply(true),
       {},
       {{kCloseText, kCloseFlags}}},
      {"close, service gone meanwhile",
       state(true),
       "Cerrar Tolvo Nirvel",
       box::kAnswerYes,
       std::nullopt,
       {"pausar"},
       {{kCloseText, kCloseFlags}, {"El servicio Tolvo Nirvel no responde.", box::kIconWarning}}},
      {"activate needs no confirmation",
       state(true, true),
       "Activar Tolvo Nirvel",
       std::nullopt,
       ipc::reply(true),
       {"reanudar"},
       {}},
      {"activate refused with a reason",
       state(true, true),
       "Activar Tolvo Nirvel",
       std::nullopt,
       refused("No se puede activar ahora."),
       {"reanudar"},
       {{"No se puede activar ahora.", box::kIconInformation}}},
      {"refused without a reason says nothing",
       state(true, true),
       "Activar Tolvo Nirvel",
       std::nullopt,
       refused(""),
       {"reanudar"},
       {}},
  };
  for (const auto& c : cases) {
    FakeDesk run;
    if (c.button) run.pressNext(*c.button);
    run.answer(kService, c.poll);
    run.answer(kService, c.orderAnswer);
    {
      TrayApp app(run.deps());
      ASSERT_TRUE(app.poll()) << c.what;
      auto items = app.menu();
      auto it = std::find_if(items.begin(), items.end(),
                             [&](const auto& i) { return i.Text == c.entry; });
      ASSERT_NE(it, items.end()) << c.what;
      it->Do();
      // Leaving the scope joins the order's background task.
    }
    auto cmds = run.commands();
    ASSERT_FALSE(cmds.empty());
    cmds.erase(cmds.begin());  // the poll
    EXPECT_EQ(cmds, c.wantCommands) << c.what;
    for (const auto& s : run.sent()) {
      if (s.cmd != "estado") {
        EXPECT_EQ(s.limit, 5000ms) << c.what;
      }
    }
    auto shown = run.shown();
    std::vector<std::pair<std::string, unsigned>> got;
    for (const auto& s : shown) got.emplace_back(s.text, s.flags);
    EXPECT_EQ(got, c.wantShown) << c.what;
  }
}

class TrayReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tolvo-report-" + std::to_string(ipc::currentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    desk.desktop = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir;
  FakeDesk desk;
};

TEST(TrayApp, ReportFileNameIsTheLocalMinute) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
  };
  struct Case {
    base::SysTime t;
    int offset;
    std::string want;
  } cases[] = {
      {at(2025, 3, 7, 8, 5, 59), 3600, "Tolvo - últimas conexiones 2025-03-07 09.05.txt"},
      {at(2025, 3, 7, 23, 30, 0), 7200, "Tolvo - últimas conexiones 2025-03-08 01.30.txt"},
      {at(2025, 1, 1, 2, 0, 0), -5 * 3600, "Tolvo - últimas conexiones 2024-12-31 21.00.txt"},
      {at(2025, 6, 1, 0, 0, 0), 0, "Tolvo - últimas conexiones 2025-06-01 00.00.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectionLogFileName(c.t, c.offset), c.want);
}

TEST_F(TrayReport, ExportedToTheDesktopWithAMarkAndOpened) {
  const std::string report = "2025-03-07 09:05  Ana  conectado\n";
  std::string name = connectionLogFileName(desk.now, base::localOffsetSeconds(desk.now));
  std::filesystem::path want = dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
  {
    std::ofstream old(want, std::ios::binary);
    old << "un registro anterior mucho más largo que el nuevo, que debe desaparecer por completo";
  }
  desk.answer(kService, ipc::reply(true, report));
  saveConnectionLog(desk.deps());
  EXPECT_EQ(read(want), "\xEF\xBB\xBF" + report);
  EXPECT_THAT(desk.opened(), ElementsAre(want));
  EXPECT_TRUE(desk.shown().empty());
  auto sent = desk.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Sent{std::string(kService), "conexiones", {}, 3, 10000ms}));
}

TEST_F(TrayReport, FailuresAreShownAndNothingIsOpened) {
  struct Case {
    const char* what;
    std::optional<ipc::Response> answer;
    bool desktopMissing;
    std::string wantPrefix;
  } cases[] = {
      {"no answer", std::nullopt, false,
       "No se ha podido leer el registro: el servicio Tolvo Nirvel no responde."},
      {"refused", refused("sin permiso"), false,
       "No se ha podido leer el registro: el servicio Tolvo Nirvel no responde."},
      {"no desktop folder", ipc::reply(true, "texto"), true,
       "No se ha podido guardar el registro en el escritorio: "},
  };
  for (const auto& c : cases) {
    FakeDesk d;
    d.desktop = c.desktopMissing ? dir / "no-existe" : dir;
    d.answer(kService, c.answer);
    saveConnectionLog(d.deps());
    auto shown = d.shown();
    ASSERT_EQ(shown.size(), 1u) << c.what;
    EXPECT_THAT(shown[0].text, StartsWith(c.wantPrefix)) << c.what;
    if (c.desktopMissing) {
      EXPECT_GT(shown[0].text.size(), c.wantPrefix.size()) << "the cause";
    }
    EXPECT_EQ(shown[0].flags, box::kIconWarning) << c.what;
    EXPECT_TRUE(d.opened().empty()) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(TrayReport, TheMenuEntryExportsInTheBackground) {
  desk.answer(kService, ipc::reply(true, "informe"));
  {
    TrayApp app(desk.deps());
    auto items = app.menu();
    auto it = std::find_if(items.begin(), items.end(), [](const auto& i) {
      return i.Text == "Registro de últimas conexiones";
    });
    ASSERT_NE(it, items.end());
    it->Do();
  }
  ASSERT_EQ(desk.opened().size(), 1u);
  EXPECT_EQ(read(desk.opened()[0]),
            "\xEF\xBB\xBF"
            "informe");
}

TEST(TrayStatus, TheBoxSaysWhatTheServiceAnswers) {
  const std::string kTail =
      "\n\nEstá en los iconos ocultos de la barra de tareas (flecha junto al reloj): desde ahí "
      "puedes desconectar al técnico o cerrarlo.";
  const std::string kPausedQuestion =
      "Tolvo Nirvel está cerrado en este equipo («Recepción»): los técnicos de Quesna no pueden "
      "conectarse.\n\n¿Activarlo ahora?";
  struct Case {
    const char* what;
    bool installed;
    std::optional<ipc::Response> answer;
    std::optional<int> button;
    std::vector<std::string> wantCommands;
    std::vector<std::pair<std::string, unsigned>> wantShown;
  } cases[] = {
      {"not installed",
       false,
       state(true),
       std::nullopt,
       {},
       {{"Tolvo Nirvel no está instalado en este equipo.", box::kIconWarning}}},
      {"no answer",
       true,
       std::nullopt,
       std::nullopt,
       {"estado"},
       {{"El servicio Tolvo Nirvel no responde. Reinicia el equipo o reinstálalo.",
         box::kIconWarning}}},
      {"on line with technicians",
       true,
       state(true, false, {"Ana", "Luis"}, "Recepción"),
       std::nullopt,
       {"estado"},
       {{"Tolvo Nirvel · «Recepción»\n\nActivo y en línea con Quesna.\nConectado ahora: Ana, "
         "Luis." +
             kTail,
         box::kIconInformation}}},
      {"off line, no name: the host name",
       true,
       state(false),
       std::nullopt,
       {"estado"},
       {{"Tolvo Nirvel · «PC-RECEPCION»\n\nSin conexión con Quesna en este momento (se "
         "reintenta solo)." +
             kTail,
         box::kIconInformation}}},
      {"paused, reactivated",
       true,
       state(true, true, {}, "Recepción"),
       box::kAnswerYes,
       {"estado", "reanudar"},
       {{kPausedQuestion, box::kYesNo | box::kIconQuestion},
        {"Tolvo Nirvel vuelve a estar activo.", box::kIconInformation}}},
      {"paused, left closed",
       true,
       state(true, true, {}, "Recepción"),
       box::kAnswerNo,
       {"estado"},
       {{kPausedQuestion, box::kYesNo | box::kIconQuestion}}},
  };
  for (const auto& c : cases) {
    FakeDesk desk;
    desk.installed = c.installed;
    desk.answer(kService, c.answer);
    desk.answer(kService, ipc::reply(true));
    if (c.button) desk.pressNext(*c.button);
    OpenStatus(desk.deps());
    EXPECT_EQ(desk.commands(), c.wantCommands) << c.what;
    std::vector<std::pair<std::string, unsigned>> got;
    for (const auto& s : desk.shown()) got.emplace_back(s.text, s.flags);
    EXPECT_EQ(got, c.wantShown) << c.what;
    for (const auto& s : desk.sent()) EXPECT_EQ(s.limit, 5000ms) << c.what;
  }
}

TEST(TrayStatus, StartsTheTrayWhenThereIsNone) {
  for (bool running : {true, false}) {
    FakeDesk desk;
    desk.trayRunning = running;
    desk.answer(kService, state(true));
    OpenStatus(desk.deps());
    EXPECT_EQ(desk.traysStarted, running ? 0 : 1);
  }
  FakeDesk gone;
  gone.installed = false;
  gone.trayRunning = false;
  OpenStatus(gone.deps());
  EXPECT_EQ(gone.traysStarted, 0) << "no tray for a service that is not there";
}

TEST(TraySendTo, AskTheAttendedProductThenTheService) {
  const std::string kNone =
      "Ahora mismo no hay ninguna sesión de soporte de Quesna en este equipo.";
  const std::vector<std::string> files{"C:\\Users\\ana\\a.txt", "C:\\b c.pdf"};
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::optional<ipc::Response> attended, service;
    std::vector<std::string> wantPipes;
    std::vector<std::string> wantShown;
  } cases[] = {
      {"no files",
       {},
       ipc::reply(true),
       ipc::reply(true),
       {},
       {"Para enviar archivos al técnico, selecciónalos en el Explorador y usa\nclic derecho > "
        "Enviar a > Tolvo."}},
      {"the attended session takes them",
       files,
       ipc::reply(true),
       ipc::reply(true),
       {std::string(kAttended)},
       {}},
      {"the service's session takes them",
       files,
       std::nullopt,
       ipc::reply(true),
       {std::string(kAttended), std::string(kService)},
       {}},
      {"the service explains",
       files,
       std::nullopt,
       refused("No hay ningún técnico conectado."),
       {std::string(kAttended), std::string(kService)},
       {"No hay ningún técnico conectado."}},
      {"the later answer explains",
       files,
       refused("Lumbo: sin sesión."),
       refused("Nirvel: sin sesión."),
       {std::string(kAttended), std::string(kService)},
       {"Nirvel: sin sesión."}},
      {"only the attended product explains",
       files,
       refused("Lumbo: sin sesión."),
       std::nullopt,
       {std::string(kAttended), std::string(kService)},
       {"Lumbo: sin sesión."}},
      {"nobody there",
       files,
       std::nullopt,
       std::nullopt,
       {std::string(kAttended), std::string(kService)},
       {kNone}},
      {"a refusal without a reason",
       files,
       std::nullopt,
       refused(""),
       {std::string(kAttended), std::string(kService)},
       {kNone}},
  };
  for (const auto& c : cases) {
    FakeDesk desk;
    desk.answer(kAttended, c.attended);
    desk.answer(kService, c.service);
    SendToTech(c.paths, desk.deps());
    std::vector<std::string> pipes;
    for (const auto& s : desk.sent()) {
      pipes.push_back(s.pipe);
      EXPECT_EQ(s.cmd, "enviar") << c.what;
      EXPECT_EQ(s.paths, c.paths) << c.what;
      EXPECT_EQ(s.limit, 5000ms) << c.what;
    }
    EXPECT_EQ(pipes, c.wantPipes) << c.what;
    std::vector<std::string> shown;
    for (const auto& s : desk.shown()) {
      shown.push_back(s.text);
      EXPECT_EQ(s.flags, box::kIconInformation) << c.what;
    }
    EXPECT_EQ(shown, c.wantShown) << c.what;
  }
}

}  // namespace
}  // namespace tolvo::nirvel
