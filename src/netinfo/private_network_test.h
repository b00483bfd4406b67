// Test helper: a body run in a child process inside a network namespace of its own, where the
// only interfaces are the loopback and a veth pair that is up (v0 with 10.9.0.1/24, and v1).
// Nothing a test sends there leaves the machine.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "netinfo/addr.h"
#include "netinfo/netinfo.h"

namespace tolvo::netinfo::testing {

// `body` says what went wrong, or nothing when all was well. A machine that cannot make the
// namespace skips the test.
inline void inPrivateNetwork(const std::function<std::string()>& body) {
  constexpr int kSkip = 77;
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
    } else if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                           "ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && "
                           "ip link set v1 up") != 0) {
      code = kSkip;
      msg = "no se pudo preparar la pareja veth";
    } else {
      try {
        msg = body();
      } catch (const std::exception& e) {
        msg = std::string("excepción: ") + e.what();
      }
      code = msg.empty() ? 0 : 1;
    }
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << msg;
  EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
}

// The interface's MAC as the kernel's ioctl gives it (sysfs shows the parent namespace).
inline std::string macByIoctl(const char* name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  std::string out;
  if (fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &req) == 0) {
    out = formatMac(reinterpret_cast<const std::uint8_t*>(req.ifr_hwaddr.sa_data));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

}  // namespace tolvo::netinfo::testing
