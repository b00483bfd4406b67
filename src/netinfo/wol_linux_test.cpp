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
#include "netinfo/private_network_test.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {
namespace {

using namespace std::chrono_literals;
using netinfo::testing::inPrivateNetwork;
using netinfo::testing::macByIoctl;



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
