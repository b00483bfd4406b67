#include "netinfo/netinfo.h"

#include <thread>

#include "base/text.h"
#include "netinfo/udp.h"

namespace tolvo::netinfo {

namespace {

constexpr int kRounds = 3;
constexpr std::chrono::milliseconds kRoundPause{300};
constexpr std::chrono::milliseconds kWriteLimit{1000};
constexpr int kPorts[] = {9, 7};

}  // namespace

base::Result<std::vector<std::uint8_t>> magicPacket(std::string_view mac) {
  auto parsed = parseMac(base::trimSpace(mac));
  if (!parsed) return base::fail("MAC no válida: " + std::string(mac));
  std::vector<std::uint8_t> packet(6, 0xFF);
  packet.reserve(102);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), parsed->begin(), parsed->end());
  return packet;
}

std::optional<std::string> bcastOf(const NIC& nic) {
  auto ip = parseIPv4(nic.ip);
  if (!ip) return std::nullopt;
  auto b = netinfo::bcastOf(*ip, nic.prefix);
  if (!b) return std::nullopt;
  return formatIPv4(*b);
}

base::Result<int> sendMagicWith(const std::vector<WolTarget>& targets, const std::vector<NIC>& nics,
                                const MagicSender& send, const Pause& pause) {
  if (targets.empty()) return base::fail("no hay ningún equipo que encender");
  int sent = 0;
  std::optional<base::Error> last;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) pause(kRoundPause);
    for (const WolTarget& target : targets) {
      auto packet = magicPacket(target.mac);
      if (!packet) {
        last = packet.error();
        continue;
      }
      for (const NIC& nic : nics) {
        std::vector<std::string> dests = {"255.255.255.255"};
        auto own = bcastOf(nic);
        if (own) dests.push_back(*own);
        if (parseIPv4(target.bcast) && target.bcast != own.value_or("")) {
          dests.push_back(target.bcast);
        }
        for (const std::string& dest : dests) {
          for (int port : kPorts) {
            if (auto st = send(nic.ip, dest, port, *packet); st) {
              ++sent;
            } else {
              last = st.error();
            }
          }
        }
      }
    }
  }
  if (sent > 0) return sent;
  if (last) return base::fail(*last);
  return base::fail("este equipo no tiene ninguna tarjeta de red con IPv4");
}

base::Result<int> SendMagic(const std::vector<WolTarget>& targets) {
  return sendMagicWith(
      targets, NICs(),
      [](const std::string& localIp, const std::string& dest, int port,
         std::span<const std::uint8_t> packet) {
        return sendDatagram(localIp, dest, static_cast<std::uint16_t>(port), packet, kWriteLimit);
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace tolvo::netinfo
