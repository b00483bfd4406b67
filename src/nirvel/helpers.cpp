#include "nirvel/helpers.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sync.h"
#include "base/text.h"
#include "nirvel/commands.h"
#include "nirvel/helper_env.h"
#include "nirvel/sessions.h"

namespace tolvo::nirvel {

using std::chrono::steady_clock;

namespace {

const char* const kNoLaunchText =
    "el servicio de Tolvo se está deteniendo o el equipo se va a reiniciar: no se abre la sesión";
const char* const kNoTaskText =
    "el sistema no deja abrir otra tarea en el servicio: no se abre la sesión";

}  // namespace

std::vector<std::string> helperArgs(const std::string& session, const std::string& token,
                                    const std::string& tech) {
  return {"--ayudante", "--sesion=" + session, "--token=" + token, "--tecnico=" + tech};
}

std::string helperCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(exe);
  all.insert(all.end(), args.begin(), args.end());
  return base::joinWindowsArgs(all);
}

SessionView systemSessions() {
  return SessionView{consoleSession, UserSessions, sessionUser};
}

Helpers::Helpers(Options options) : opt_(std::move(options)) {}

Helpers::~Helpers() {
  frozen_ = true;
  tasks_.joinAll();
}

void Helpers::changed() {
  if (opt_.OnChange) (void)tasks_.spawn([cb = opt_.OnChange](std::stop_token) { cb(); });
}

void Helpers::Freeze() {
  // Under the lock, so that a launch either registers its helper before the freeze (and gets
  // the stop's command) or sees the freeze and keeps nothing.
  std::lock_guard lock(mu_);
  frozen_ = true;
}

base::Status Helpers::Launch(const std::string& id, const std::string& tech, int session,
                             const std::vector<std::string>& args) {
  if (frozen_) return base::fail(kNoLaunchText);
  std::optional<uint32_t> console = opt_.sessions.console();
  std::vector<agent::UserSession> listed;
  if (session >= 0) listed = opt_.sessions.sessions();
  auto win = pickSession(session, console, listed);
  if (!win) return base::fail(win.error());
  bool follow = opt_.Relaunch && (session < 0 || (console && *console == *win));
  return start(id, tech, *win, follow, args, {});
}

void Helpers::discard(HelperProcess& process) {
  process.kill();
  process.closeInput();
  (void)process.wait({});
}

base::Status Helpers::start(const std::string& id, const std::string& tech, uint32_t win,
                            bool follow, const std::vector<std::string>& args,
                            std::vector<steady_clock::time_point> reopened) {
  if (frozen_) return base::fail(kNoLaunchText);
  auto process = opt_.launcher->start(LaunchSpec{opt_.Exe, args, win});
  if (!process) return base::fail(process.error());

  auto proc = std::make_shared<Proc>();
  proc->session = id;
  proc->tech = tech;
  proc->win = win;
  proc->process = std::move(*process);
  proc->follow = follow;
  proc->args = args;
  proc->reopened = std::move(reopened);
  std::shared_ptr<Proc> replaced;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // The service began to stop while this helper was starting: it would miss the stop's
    // command, so it does not stay.
    refused = frozen_;
    if (!refused) replaced = std::exchange(list_[id], proc);
  }
  if (refused) {
    discard(*proc->process);
    return base::fail(kNoLaunchText);
  }
  logf(fmt::format("ayudante lanzado: sesión {}, técnico {}, sesión de Windows {}", id, tech, win));
  // Written before the waiter exists, so that its end never comes before this start.
  if (opt_.Record && opt_.connLog) {
    auto console = opt_.sessions.console();
    opt_.connLog->logConnEvent(id, tech, opt_.sessions.user(win), console && *console == win,
                               std::chrono::system_clock::now(), std::nullopt);
  }
  // A thread the system refuses leaves a helper nobody feeds or watches: it does not stay.
  auto undo = [&] {
    {
      std::lock_guard lock(mu_);
      if (auto it = list_.find(id); it != list_.end() && it->second == proc) {
        if (replaced) {
          it->second = replaced;
        } else {
          list_.erase(it);
        }
      }
    }
    proc->outbox.close();
    proc->writerStop.request_stop();
    discard(*proc->process);
    if (opt_.Record && opt_.connLog) {
      opt_.connLog->logConnEvent(id, "", "", false, std::nullopt,
                                 std::chrono::system_clock::now());
    }
    return base::fail(kNoTaskText);
  };
  if (!tasks_.spawn([proc](std::stop_token st) { writer(proc, st); })) return undo();
  if (!tasks_.spawn([this, proc](std::stop_token st) { waiter(proc, st); })) return undo();
  if (follow) {
    // The console is read here, not when the task gets going, so that a switch right after
    // the launch is still seen as one.
    std::call_once(watchOnce_, [this] {
      auto initial = opt_.sessions.console();
      if (!tasks_.spawn([this, initial](std::stop_token st) { watchConsole(st, initial); })) {
        logf("no se puede seguir la consola: el sistema no deja abrir otra tarea");
      }
    });
  }
  changed();
  return base::ok();
}

void Helpers::writer(const std::shared_ptr<Proc>& proc, std::stop_token stop) {
  base::Cancel cancel(stop, proc->writerStop.get_token());
  while (auto line = proc->outbox.pop(cancel.token())) {
    if (!proc->process->write(*line, cancel.token())) break;
    proc->stuck = false;  // it reads again
  }
  // Gone or stopped: whatever is still queued will never arrive, and later lines are refused.
  proc->outbox.close();
}

bool Helpers::deliver(Proc& proc, const std::string& line) {
  if (proc.outbox.tryPost(line)) return true;
  if (proc.outbox.closed()) return false;
  proc.stuck = true;
  if (!proc.deaf.exchange(true)) {
    logf(fmt::format("sesión {}: el ayudante no recoge las órdenes; las que no caben se pierden",
                     proc.session));
  }
  return false;
}

void Helpers::waiter(std::shared_ptr<Proc> proc, std::stop_token stop) {
  auto code = proc->process->wait(stop);
  if (!code) return;  // the table is going away
  long pid = proc->process->pid();
  if (opt_.plainDrop && pid != 0) {
    (void)tasks_.spawn([drop = opt_.plainDrop, pid](std::stop_token) { drop(pid); });
  }
  proc->outbox.close();
  proc->writerStop.request_stop();
  proc->process->closeInput();
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    // A newer helper of the same support session may have taken the entry: it stays.
    if (auto it = list_.find(proc->session); it != list_.end() && it->second == proc) {
      list_.erase(it);
    }
    ended = proc->ended;
  }
  gone_.notify_all();
  logf(fmt::format("ayudante terminado: sesión {}, técnico {}, código {}", proc->session,
                   proc->tech, *code));
  if (opt_.Record && opt_.connLog && !ended) {
    opt_.connLog->logConnEvent(proc->session, "", "", false, std::nullopt,
                               std::chrono::system_clock::now());
  }
  changed();
  if (proc->follow && !ended && !frozen_) {
    if (!tasks_.spawn([this, proc](std::stop_token st) { reopen(proc, st); })) {
      logf(fmt::format("sesión {}: no se puede volver a abrir el ayudante: el sistema no deja "
                       "abrir otra tarea",
                       proc->session));
    }
  }
}

void Helpers::reopen(std::shared_ptr<Proc> proc, std::stop_token stop) {
  const auto& t = opt_.timings;
  auto now = steady_clock::now();
  std::vector<steady_clock::time_point> kept;
  for (auto at : proc->reopened) {
    if (now - at < t.reopenWindow) kept.push_back(at);
  }
  if (kept.size() >= t.reopenLimit) {
    logf(fmt::format(
        "sesión {}: el ayudante se ha cerrado demasiadas veces seguidas; no se vuelve a abrir",
        proc->session));
    return;
  }
  kept.push_back(now);
  for (int attempt = 0; attempt < t.attempts; ++attempt) {
    auto pause = attempt == 0 ? t.firstWait : attempt <= 40 ? t.shortWait : t.longWait;
    if (!base::sleepFor(stop, pause)) return;
    if (frozen_) return;
    auto console = opt_.sessions.console();
    if (!console) continue;
    auto st = start(proc->session, proc->tech, *console, true, proc->args, kept);
    if (st) {
      logf(fmt::format("sesión {}: el ayudante sigue en la sesión de Windows {} (consola)",
                       proc->session, *console));
      return;
    }
    if (attempt % 20 == 0) {
      logf(fmt::format("sesión {}: aún no se puede abrir el ayudante en la consola: {}",
                       proc->session, st.error().text()));
    }
  }
  logf(fmt::format("sesión {}: no se ha podido volver a abrir el ayudante en la consola",
                   proc->session));
}

void Helpers::watchConsole(std::stop_token stop, std::optional<uint32_t> remembered) {
  const std::string line = encodeCommand("trasladar", {}) + "\n";
  while (!frozen_) {
    if (!base::sleepFor(stop, opt_.timings.watchEvery)) return;
    if (frozen_) return;
    auto now = opt_.sessions.console();
    if (!now || now == remembered) continue;
    logf(fmt::format("la consola pasa de la sesión de Windows {} a la {}",
                     remembered ? long(*remembered) : -1L, *now));
    std::vector<std::shared_ptr<Proc>> moving;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, p] : list_) {
        if (p->follow && !p->ended && p->win != *now) moving.push_back(p);
      }
    }
    for (auto& p : moving) (void)deliver(*p, line);
    remembered = now;
  }
}

int Helpers::Send(const std::string& cmd, const std::vector<std::string>& paths, int session) {
  const std::string line = encodeCommand(cmd, paths) + "\n";
  std::vector<std::shared_ptr<Proc>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : list_) {
      if (session < 0 || p->win == uint32_t(session)) targets.push_back(p);
    }
  }
  int reached = 0;
  for (auto& p : targets) {
    if (deliver(*p, line)) ++reached;
  }
  return reached;
}

void Helpers::beginStop(const std::string& cmd) {
  Freeze();
  std::vector<std::shared_ptr<Proc>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : list_) all.push_back(p);
  }
  if (cmd.empty()) return;
  const std::string line = encodeCommand(cmd, {}) + "\n";
  for (auto& p : all) {
    // One whose queue was full has not read since: the order would wait behind the others.
    if (!p->stuck && deliver(*p, line)) continue;
    // It cannot be told, so waiting for it would only delay the stop.
    logf(fmt::format("sesión {}: el ayudante no puede recibir «{}»: se cierra", p->session, cmd));
    p->process->kill();
  }
}

void Helpers::finishStop() {
  auto waitEmpty = [this](std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    gone_.wait_for(lock, limit, [this] { return list_.empty(); });
    std::vector<std::shared_ptr<Proc>> left;
    for (auto& [id, p] : list_) left.push_back(p);
    return left;
  };
  auto left = waitEmpty(opt_.timings.stopGrace);
  if (left.empty()) return;
  for (auto& p : left) {
    logf(fmt::format("sesión {}: el ayudante sigue abierto al detener el servicio: se cierra",
                     p->session));
    p->process->kill();
  }
  // Their exits are recorded by their waiters, which a killed process reaches at once.
  (void)waitEmpty(std::chrono::seconds(2));
}

void Helpers::Ended(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto it = list_.find(id);
    if (it == list_.end() || it->second->ended) return;
    it->second->ended = true;
  }
  logf(fmt::format("sesión {} terminada (el ayudante sigue abierto con el recuadro de comentario)",
                   id));
  if (opt_.Record && opt_.connLog) {
    opt_.connLog->logConnEvent(id, "", "", false, std::nullopt, std::chrono::system_clock::now());
  }
  changed();
}

std::vector<std::string> Helpers::Techs(int session) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : list_) {
      if (p->ended) continue;
      if (session >= 0 && p->win != uint32_t(session)) continue;
      out.push_back(p->tech);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int Helpers::Count() {
  std::lock_guard lock(mu_);
  return int(std::count_if(list_.begin(), list_.end(), [](auto& e) { return !e.second->ended; }));
}

}  // namespace tolvo::nirvel

namespace tolvo::nirvel {

HelperLaunch linuxHelperLaunch(const std::vector<std::string>& args) {
  HelperLaunch out;
  for (const auto& a : args) {
    if (a.starts_with("--token=")) {
      if (!out.token) out.token = a.substr(8);
      continue;
    }
    if (a == "--token") {
      if (!out.token) out.token = std::string{};
      continue;
    }
    out.args.push_back(a);
  }
  return out;
}

}  // namespace tolvo::nirvel
