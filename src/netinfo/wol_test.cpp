#include <gtest/gtest.h>

#include "netinfo/ifaces.h"
#include "netinfo/netinfo.h"

namespace tolvo::netinfo {
namespace {

using namespace std::chrono_literals;

struct Write {
  std::string from, to;
  int port;
  std::size_t size;
  bool operator==(const Write&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << w.from << "->" << w.to << ":" << w.port << "/" << w.size;
}

// Records every write; writes to `failTo` fail.
struct Recorder {
  std::vector<Write> writes;
  std::vector<std::chrono::milliseconds> pauses;
  std::string failTo;
  bool failAll = false;

  MagicSender sender() {
    return [this](const std::string& from, const std::string& to, int port,
                  std::span<const std::uint8_t> packet) -> base::Status {
      writes.push_back({from, to, port, packet.size()});
      if (failAll || to == failTo) return base::fail("red inaccesible");
      return base::ok();
    };
  }
  Pause pause() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

TEST(MagicPacketTest, Layout) {
  auto p = magicPacket("00-1A-2b-3c-4d-5E");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*p)[i], 0xFF);
  const std::uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (int rep = 0; rep < 16; ++rep) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ((*p)[6 + rep * 6 + i], mac[i]) << rep << "/" << i;
  }
  EXPECT_EQ(magicPacket("  001a.2b3c.4d5e\n").value(), *p);  // trimmed before parsing
}

TEST(MagicPacketTest, BadMacNamesTheTextAsGiven) {
  for (const char* bad : {" aa:bb:cc:dd:ee ", "", "zz:zz:zz:zz:zz:zz", "00:11:22:33:44:55:66:77"}) {
    auto p = magicPacket(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), std::string("MAC no válida: ") + bad);
  }
}

TEST(MagicPacketTest, DirectedBroadcastOfACard) {
  EXPECT_EQ(bcastOf(NIC{"", "192.168.1.20", 24}), "192.168.1.255");
  EXPECT_EQ(bcastOf(NIC{"", "10.0.0.9", 31}), std::nullopt);
  EXPECT_EQ(bcastOf(NIC{"", "", 24}), std::nullopt);
}

TEST(SendMagicTest, RoundsDestinationsAndPorts) {
  Recorder rec;
  auto n = sendMagicWith({{"00:1a:2b:3c:4d:5e", "10.20.255.255"}},
                         {NIC{"aa:aa:aa:aa:aa:aa", "192.168.1.20", 24}}, rec.sender(), rec.pause());
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 18);  // 3 rounds x 3 destinations x 2 ports
  std::vector<Write> round = {
      {"192.168.1.20", "255.255.255.255", 9, 102}, {"192.168.1.20", "255.255.255.255", 7, 102},
      {"192.168.1.20", "192.168.1.255", 9, 102},   {"192.168.1.20", "192.168.1.255", 7, 102},
      {"192.168.1.20", "10.20.255.255", 9, 102},   {"192.168.1.20", "10.20.255.255", 7, 102},
  };
  std::vector<Write> want;
  for (int r = 0; r < 3; ++r) want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(rec.writes, want);
  EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{300ms, 300ms}));
}

TEST(SendMagicTest, DestinationRules) {
  struct Case {
    const char* name;
    NIC nic;
    std::string targetBcast;
    std::vector<std::string> dests;  // of one round, each on ports 9 and 7
  };
  for (const Case& c : {
           Case{"prefix 31: no directed broadcast", {"m", "10.0.0.8", 31}, "", {"255.255.255.255"}},
           Case{"prefix 32 and a target broadcast",
                {"m", "10.0.0.8", 32},
                "10.0.0.255",
                {"255.255.255.255", "10.0.0.255"}},
           Case{"target broadcast equal to the card's",
                {"m", "10.0.0.8", 24},
                "10.0.0.255",
                {"255.255.255.255", "10.0.0.255"}},
           Case{"target broadcast that is not IPv4",
                {"m", "10.0.0.8", 24},
                "ff02::1",
                {"255.255.255.255", "10.0.0.255"}},
       }) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto n =
        sendMagicWith({{"00:1a:2b:3c:4d:5e", c.targetBcast}}, {c.nic}, rec.sender(), rec.pause());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, static_cast<int>(3 * 2 * c.dests.size()));
    std::vector<std::string> firstRound;
    for (std::size_t i = 0; i < rec.writes.size() / 3; i += 2)
      firstRound.push_back(rec.writes[i].to);
    EXPECT_EQ(firstRound, c.dests);
  }
}

TEST(SendMagicTest, CountsOnlySuccessfulWrites) {
  Recorder rec;
  rec.failTo = "255.255.255.255";
  auto n = sendMagicWith({{"00:1a:2b:3c:4d:5e", ""}, {"bad", ""}},
                         {NIC{"m", "192.168.1.20", 24}, NIC{"m2", "10.1.1.1", 31}}, rec.sender(),
                         rec.pause());
  ASSERT_TRUE(n.has_value());
  // Per round: card 1 has two destinations, card 2 one; the bad MAC is skipped.
  EXPECT_EQ(rec.writes.size(), 3u * (4 + 2));
  EXPECT_EQ(*n, 3 * 2);
}

TEST(SendMagicTest, Failures) {
  Recorder rec;
  auto none = sendMagicWith({}, {NIC{"m", "10.0.0.1", 24}}, rec.sender(), rec.pause());
  EXPECT_EQ(none.error().text(), "no hay ningún equipo que encender");

  auto noCards = sendMagicWith({{"00:1a:2b:3c:4d:5e", ""}}, {}, rec.sender(), rec.pause());
  EXPECT_EQ(noCards.error().text(), "este equipo no tiene ninguna tarjeta de red con IPv4");

  auto badMac = sendMagicWith({{"00:1a", ""}}, {}, rec.sender(), rec.pause());
  EXPECT_EQ(badMac.error().text(), "MAC no válida: 00:1a");

  rec.failAll = true;
  auto allFail = sendMagicWith({{"00:1a:2b:3c:4d:5e", ""}}, {NIC{"m", "10.0.0.1", 24}},
                               rec.sender(), rec.pause());
  EXPECT_EQ(allFail.error().text(), "red inaccesible");
}

Interface iface(std::string name, bool up, bool loopback, std::vector<std::uint8_t> hw,
                std::vector<std::pair<const char*, int>> addrs) {
  Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.hardware = std::move(hw);
  for (auto& [ip, prefix] : addrs) i.ipv4.push_back({*parseIPv4(ip), maskOfPrefix(prefix)});
  return i;
}

const std::vector<std::uint8_t> kHw1 = {0x02, 0, 0, 0, 0, 1};
const std::vector<std::uint8_t> kHw2 = {0x02, 0, 0, 0, 0, 2};

TEST(InterfacesTest, LocalAddressesPrivateFirst) {
  std::vector<Interface> list = {
      iface("lo", true, true, {}, {{"127.0.0.1", 8}}),
      iface("eth0", true, false, kHw1, {{"203.0.113.4", 24}, {"169.254.3.3", 16}, {"10.0.0.2", 8}}),
      iface("down", false, false, kHw2, {{"192.168.9.9", 24}}),
      iface("wg0", true, false, {}, {{"100.64.0.7", 10}, {"172.20.0.1", 16}}),
  };
  EXPECT_EQ(localIPv4From(list),
            (std::vector<std::string>{"10.0.0.2", "172.20.0.1", "203.0.113.4", "100.64.0.7"}));

  std::vector<Interface> many;
  for (int i = 0; i < 12; ++i) {
    std::string ip = "192.168.0." + std::to_string(i + 1);
    many.push_back(iface("e" + std::to_string(i), true, false, kHw1, {{ip.c_str(), 24}}));
  }
  auto cut = localIPv4From(many);
  ASSERT_EQ(cut.size(), 8u);
  EXPECT_EQ(cut.front(), "192.168.0.1");
}

TEST(InterfacesTest, CardsNeedHardwareAndAUsableAddress) {
  Interface oddMask = iface("odd", true, false, kHw2, {{"10.9.9.9", 24}});
  oddMask.ipv4[0].mask = 0xFF00FF00;
  std::vector<Interface> list = {
      iface("lo", true, true, std::vector<std::uint8_t>(6, 0), {{"127.0.0.1", 8}}),
      iface("eth0", true, false, kHw1,
            {{"169.254.1.1", 16}, {"192.168.1.20", 24}, {"10.0.0.1", 8}}),
      iface("tun0", true, false, {}, {{"10.8.0.2", 24}}),
      iface("ib0", true, false, std::vector<std::uint8_t>(20, 1), {{"10.7.0.2", 24}}),
      iface("down", false, false, kHw2, {{"192.168.2.2", 24}}),
      iface("nov4", true, false, kHw2, {}),
      oddMask,
      iface("eth1", true, false, kHw2, {{"172.16.5.5", 30}}),
  };
  auto nics = nicsFrom(list);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].mac, "02:00:00:00:00:01");
  EXPECT_EQ(nics[0].ip, "192.168.1.20");
  EXPECT_EQ(nics[0].prefix, 24);
  EXPECT_EQ(nics[1].ip, "172.16.5.5");
  EXPECT_EQ(nics[1].prefix, 30);
  EXPECT_EQ(base::dumpJson(toJson(nics[0])),
            R"({"mac":"02:00:00:00:00:01","ip":"192.168.1.20","prefix":24})");
}

TEST(InterfacesTest, WolTargetJson) {
  auto t = decodeWolTarget(
      *base::parseJson(R"({"MAC":"00-11-22-33-44-55","Bcast":"10.0.0.255","x":1})"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->mac, "00-11-22-33-44-55");
  EXPECT_EQ(t->bcast, "10.0.0.255");
  EXPECT_FALSE(decodeWolTarget(*base::parseJson(R"({"mac":5})")).has_value());
}

// Whatever the machine has, the real enumeration must give well-formed entries.
TEST(InterfacesTest, RealEnumerationIsWellFormed) {
  for (const NIC& n : NICs()) {
    EXPECT_TRUE(parseMac(n.mac).has_value()) << n.mac;
    EXPECT_TRUE(parseIPv4(n.ip).has_value()) << n.ip;
    EXPECT_GE(n.prefix, 0);
    EXPECT_LE(n.prefix, 32);
  }
  auto local = LocalIPv4();
  EXPECT_LE(local.size(), 8u);
  for (const std::string& ip : local) {
    EXPECT_TRUE(parseIPv4(ip).has_value()) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

}  // namespace
}  // namespace tolvo::netinfo
