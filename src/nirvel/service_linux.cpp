// The service on Linux runs in the foreground (`tolvo-nirvel --servicio`, e.g. from a systemd
// unit); SIGTERM and SIGINT mean Stop.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "ipc/pipe_posix_detail.h"
#include "ipc/request.h"
#include "nirvel/datadir.h"
#include "nirvel/helpers_linux.h"
#include "nirvel/logfile.h"
#include "nirvel/posix_fd.h"
#include "nirvel/service.h"
#include "nirvel/sessions.h"

namespace tolvo::nirvel {

ServiceSystem realServiceSystem() {
  ServiceSystem s = sharedServiceSystem();
  // The helper is this same program wherever it was started from (the build tree in tests).
  s.exePath = currentExe();
  // The system socket answers root and the helpers this service started, each for the session
  // it was started in; the helpers run as the sessions' users.
  LinuxLaunchDeps launch = systemLaunchDeps();
  s.serve = [pids = launch.pids](const ipc::PipeName& pipe, const ipc::Handler& handler,
                                 std::stop_token stop, const ipc::MessageFn& message) {
    if (pipe.access != ipc::Access::SystemOnly) return ipc::Serve(pipe, handler, stop, message);
    ipc::serveLinesWith(
        pipe,
        [&](std::string_view line, int session) { return ipc::answerLine(handler, line, session); },
        stop, message, systemSocketRule(pids));
  };
  s.launcher = makeLinuxLauncher(std::move(launch));
  s.sessionView = systemSessions();
  s.connLog = std::make_shared<ConnectionLog>(connLogPath());
  s.plainDrop = plainDrop;
  return s;
}

int dispatchService(Service& service, const std::string&) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigset_t old;
  // Blocked before any thread of the service starts, so only the signal file sees them.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  PosixFd sigs(::signalfd(-1, &set, SFD_CLOEXEC));
  PosixFd wake(::eventfd(0, EFD_CLOEXEC));
  std::jthread watcher([&] {
    while (true) {
      pollfd fds[2] = {{sigs.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      signalfd_siginfo info{};
      if (::read(sigs.get(), &info, sizeof info) == sizeof info) service.control(Control::Stop);
    }
  });
  int code = service.Execute([](ServiceState, bool) {});
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake.get(), &one, sizeof one);
  watcher.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return code;
}

}  // namespace tolvo::nirvel
