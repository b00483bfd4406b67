// The Linux preparation in a network namespace of the test's own, where the only interfaces are
// the loopback and a veth pair that is up: neither is a physical card.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "sysinfo/wol_setup.h"

namespace tolvo::sysinfo {
namespace {

constexpr int kSkip = 77;

TEST(LinuxWolSetup, NoPhysicalCardUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para crear un espacio de red";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    std::string msg;
    if (::unshare(CLONE_NEWNET) != 0) {
      code = kSkip;
      msg = "unshare(CLONE_NEWNET) no está permitido aquí";
    } else if (std::system("ip link set lo up && ip link add w0 type veth peer name w1 && "
                           "ip addr add 10.77.0.1/24 dev w0 && ip link set w0 up && "
                           "ip link set w1 up") != 0) {
      code = kSkip;
      msg = "no se pudo preparar la pareja veth";
    } else {
      auto r = WolSetup();
      msg = r ? *r : "error: " + r.error().text();
    }
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << msg;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(msg,
            "No hay ninguna tarjeta de red física conectada.\n"
            "Este equipo usa Linux: no tiene inicio rápido de Windows que desactivar.\n"
            "El encendido por red ya está activado en las tarjetas, pero algunos sistemas lo "
            "desactivan al arrancar según su configuración de red. Falta, además, que la "
            "BIOS/UEFI tenga activado Wake-on-LAN.");
}

}  // namespace
}  // namespace tolvo::sysinfo
