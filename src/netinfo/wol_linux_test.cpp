// Real packets, inside a network namespace of the test's own: a veth pair whose one end holds
// 10.9.0.1/24. Nothing leaves the namespace.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netinfo/netinfo.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {
namespace {

using namespace std::chrono_literals;

constexpr int kSkip = 77;

// Runs `body` in a child process inside a fresh network namespace; the child reports through
// its exit code and a message on the pipe.
void inPrivateNetwork(const std::function<std::string()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para crear un espacio de red";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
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
      msg = body();
      code = msg.empty() ? 0 : 1;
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
  EXPECT_EQ(WEXITSTATUS(status), 0) << msg;
}

// The interface's MAC as the kernel's ioctl gives it (sysfs shows the parent namespace).
std::string macByIoctl(const char* name) {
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

TEST(NetnsTest, EnumeratesTheVethCard) {
  inPrivateNetwork([]() -> std::string {
    auto nics = NICs();
    std::string mac = macByIoctl("v0");
    if (nics.size() != 1)
      return "NICs: se esperaba una tarjeta y hay " + std::to_string(nics.size());
    if (nics[0].mac != mac || nics[0].ip != "10.9.0.1" || nics[0].prefix != 24) {
      return "NICs: " + nics[0].mac + " " + nics[0].ip + "/" + std::to_string(nics[0].prefix) +
             ", se esperaba " + mac + " 10.9.0.1/24";
    }
    auto local = LocalIPv4();
    if (local != std::vector<std::string>{"10.9.0.1"}) return "LocalIPv4 no da 10.9.0.1";
    return "";
  });
}

TEST(NetnsTest, MagicPacketsReachBothPorts) {
  inPrivateNetwork([]() -> std::string {
    auto on9 = listenUdp("0.0.0.0", 9);
    auto on7 = listenUdp("0.0.0.0", 7);
    if (!on9 || !on7) return "no se pudo escuchar en los puertos 9 y 7";
    auto sent = SendMagic({{"00:1a:2b:3c:4d:5e", ""}});
    if (!sent) return "SendMagic: " + sent.error().text();
    // Per round: 255.255.255.255 and 10.9.0.255, each on both ports.
    if (*sent != 12) return "SendMagic contó " + std::to_string(*sent) + " paquetes, no 12";
    auto want = magicPacket("00:1a:2b:3c:4d:5e").value();
    for (auto* l : {on9->get(), on7->get()}) {
      int got = 0;
      std::array<std::uint8_t, 1500> buf{};
      auto until = base::Clock::now() + 2s;
      while (got < 6) {
        UdpPeer from;
        auto n = l->receiveFrom(buf, from, until, {});
        if (!n)
          return "faltan paquetes en el puerto " + std::to_string(l->port()) + ": " +
                 std::to_string(got) + " de 6";
        if (std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n) != want) {
          return "paquete distinto del esperado";
        }
        if (from.ip != "10.9.0.1") return "origen inesperado " + from.ip;
        ++got;
      }
    }
    return "";
  });
}

}  // namespace
}  // namespace tolvo::netinfo
