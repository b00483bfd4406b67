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
  tasks_.stopAll();
}

void Helpers::changed() {
  if (opt_.OnChange) tasks_.spawn([cb = opt_.OnChange](std::stop_token) { cb(); });
}

base::Status Helpers::Launch(const std::string& id, const std::string& tech, int session,
                             const std::vector<std::string>& args) {
  std::optional<uint32_t> console = opt_.sessions.console();
  std::vector<agent::UserSession> listed;
  if (session >= 0) listed = opt_.sessions.sessions();
  auto win = pickSession(session, console, listed);
  if (!win) return base::fail(win.error());
  bool follow = opt_.Relaunch && (session < 0 || (console && *console == *win));
  return start(id, tech, *win, follow, args, {});
}

base::Status Helpers::start(const std::string& id, const std::string& tech, uint32_t win,
                            bool follow, const std::vector<std::string>& args,
                            std::vector<steady_clock::time_point> reopened) {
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
  if (follow) {
    // The console is read here, not when the task gets going, so that a switch right after
    // the launch is still seen as one.
    std::call_once(watchOnce_, [this] {
      auto initial = opt_.sessions.console();
      tasks_.spawn([this, initial](std::stop_token st) { watchConsole(st, initial); });
    });
  }
  logf(fmt::format("ayudante lanzado: sesión {}, técnico {}, sesión de Windows {}", id, tech, win));
  if (opt_.Record && opt_.connLog) {
    auto console = opt_.sessions.console();
    opt_.connLog->logConnEvent(id, tech, opt_.sessions.user(win), console && *console == win,
                               std::chrono::system_clock::now(), std::nullopt);
  }
  {
    std::lock_guard lock(mu_);
    list_[id] = proc;
  }
  changed();
  tasks_.spawn([this, proc](std::stop_token st) { waiter(proc, st); });
  return base::ok();
}

void Helpers::waiter(std::shared_ptr<Proc> proc, std::stop_token stop) {
  auto code = proc->process->wait(stop);
  if (!code) return;  // the table is going away
  long pid = proc->process->pid();
  if (opt_.plainDrop && pid != 0) {
    tasks_.spawn([drop = opt_.plainDrop, pid](std::stop_token) { drop(pid); });
  }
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
  logf(fmt::format("ayudante terminado: sesión {}, técnico {}, código {}", proc->session,
                   proc->tech, *code));
  if (opt_.Record && opt_.connLog && !ended) {
    opt_.connLog->logConnEvent(proc->session, "", "", false, std::nullopt,
                               std::chrono::system_clock::now());
  }
  changed();
  if (proc->follow && !ended && !frozen_) {
    tasks_.spawn([this, proc](std::stop_token st) { reopen(proc, st); });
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
    {
      std::lock_guard lock(mu_);
      for (auto& [id, p] : list_) {
        if (p->follow && !p->ended && p->win != *now) (void)p->process->write(line);
      }
    }
    remembered = now;
  }
}

int Helpers::Send(const std::string& cmd, const std::vector<std::string>& paths, int session) {
  const std::string line = encodeCommand(cmd, paths) + "\n";
  int reached = 0;
  std::lock_guard lock(mu_);
  for (auto& [id, p] : list_) {
    if (session >= 0 && p->win != uint32_t(session)) continue;
    if (p->process->write(line)) ++reached;
  }
  return reached;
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
