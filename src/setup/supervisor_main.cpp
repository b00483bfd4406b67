// tolvo-test-supervisor: the service manager of end-to-end tests on machines without systemd.
//   tolvo-test-supervisor --socket=PATH --programa=EXE [--salida=FILE] [--registrado]
//                         [--arrancar]
// Runs EXE --servicio as the service, restarting it after a failure, and answers the program's
// own service calls on PATH (give them TOLVO_SUPERVISOR=PATH). Ends on SIGTERM or SIGINT,
// stopping the service first.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "setup/supervisor_link.h"
#include "setup/test_supervisor.h"

namespace {

std::string flag(int argc, char** argv, std::string_view name, bool* present = nullptr) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == name) {
      if (present) *present = true;
      return "";
    }
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
      if (present) *present = true;
      return std::string(a.substr(name.size() + 1));
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::setup;
  const std::string socket = flag(argc, argv, "--socket");
  const std::string program = flag(argc, argv, "--programa");
  if (socket.empty() || program.empty()) {
    std::fprintf(stderr,
                 "uso: tolvo-test-supervisor --socket=RUTA --programa=EXE "
                 "[--salida=ARCHIVO] [--registrado] [--arrancar]\n");
    return 2;
  }
  bool registered = false, start = false;
  (void)flag(argc, argv, "--registrado", &registered);
  (void)flag(argc, argv, "--arrancar", &start);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  TestSupervisor supervisor(SupervisorOptions{
      program, {"--servicio"}, std::chrono::milliseconds(1000), flag(argc, argv, "--salida")});
  if (registered || start) (void)supervisor.create();
  if (start) {
    if (auto st = supervisor.start(); !st) {
      std::fprintf(stderr, "tolvo-test-supervisor: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  auto server = SupervisorServer::Listen(socket, supervisor);
  if (!server) {
    std::fprintf(stderr, "tolvo-test-supervisor: %s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("listo\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  if (supervisor.sendStop()) supervisor.waitFor(kServiceStopped, std::chrono::seconds(20));
  return 0;
}
