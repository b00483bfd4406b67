// The Linux collector on this machine, and the Linux sources worth a fixture.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "sysinfo/link_stats_linux.h"
#include "sysinfo/linux_facts.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {
namespace {

TEST(LinuxCollect, DescribesThisMachine) {
  SlowCache cache(querySlowFacts);
  const Info info = collectWith("Debian GNU/Linux 12", cache);
  EXPECT_EQ(info.os, "Debian GNU/Linux 12");
  EXPECT_FALSE(info.host.empty());
  EXPECT_EQ(info.host.find_first_of("abcdefghijklmnopqrstuvwxyz."), std::string::npos) << info.host;
  EXPECT_FALSE(info.cpu.empty());
  EXPECT_GT(info.ram, 64ull << 20);
  ASSERT_FALSE(info.volumes.empty());
  bool root = false;
  for (const auto& v : info.volumes) {
    EXPECT_GT(v.total, 0u) << v.mount;
    EXPECT_LE(v.free, v.total) << v.mount;
    EXPECT_FALSE(v.fs.empty()) << v.mount;
    root = root || v.mount == "/";
  }
  EXPECT_TRUE(root);
  // Inside the test's network namespace the veth pair is up; elsewhere the machine's own cards.
  ASSERT_FALSE(info.nets.empty());
  for (const auto& n : info.nets) {
    EXPECT_NE(n.name, "lo");
    EXPECT_EQ(n.rx, 0u);  // a fresh sampler has no previous sample
  }
  if (std::getenv("TOLVO_NETNS")) {
    bool veth = false;
    for (const auto& n : info.nets) {
      if (n.name == "tolvo0") {
        veth = true;
        EXPECT_EQ(n.ips, std::vector<std::string>{"10.213.0.1"});
        EXPECT_EQ(n.desc, "veth");
        EXPECT_EQ(n.speed, 10'000'000'000u);
      }
    }
    EXPECT_TRUE(veth);
  }
}

TEST(LinuxLinkCounters, SeeTheBytesThatCrossAnInterface) {
  const auto lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const auto before = linkCounters64();
  ASSERT_TRUE(before.contains(lo));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload(1000, 'x');
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  ::close(fd);
  const auto after = linkCounters64();
  ASSERT_TRUE(after.contains(lo));
  EXPECT_GE(after.at(lo).first - before.at(lo).first, 20'000u);
  EXPECT_GE(after.at(lo).second - before.at(lo).second, 20'000u);
}

std::string structure(std::uint8_t type, std::vector<std::uint8_t> formatted, const char* strings) {
  std::string s;
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(formatted.size() + 4));
  s.append("\x01\x00", 2);
  s.append(formatted.begin(), formatted.end());
  s.append(strings, std::strlen(strings));
  s.append(std::string(2, '\0'));
  return s;
}

// A type 17 structure of SMBIOS 2.8 layout: size at 0x0C, memory type at 0x12.
std::string module(std::uint16_t sizeMiB, std::uint8_t memType) {
  std::vector<std::uint8_t> f(0x24, 0);
  f[0x0C - 4] = static_cast<std::uint8_t>(sizeMiB & 0xFF);
  f[0x0D - 4] = static_cast<std::uint8_t>(sizeMiB >> 8);
  f[0x12 - 4] = memType;
  return structure(17, f, "DIMM 0");
}

TEST(LinuxSources, MemoryTypeFromTheFirstPopulatedModule) {
  const std::string bios = structure(0, std::vector<std::uint8_t>(0x14, 0), "Vendor\0Version");
  EXPECT_EQ(ramTypeFromDMI(bios + module(0, 24) + module(8192, 26) + module(8192, 34)), "DDR4");
  EXPECT_EQ(ramTypeFromDMI(bios + module(4096, 2)), "");  // populated, type without a name
  EXPECT_EQ(ramTypeFromDMI(bios + module(0, 26)), std::nullopt);
  EXPECT_EQ(ramTypeFromDMI(""), std::nullopt);
  // A truncated table stops the walk instead of reading past it.
  const std::string whole = bios + module(8192, 26);
  EXPECT_EQ(ramTypeFromDMI(whole.substr(0, whole.size() - 12)), std::nullopt);
}

TEST(LinuxSources, RealmFromSssd) {
  const std::pair<const char*, const char*> cases[] = {
      {"[sssd]\ndomains = corp.example\n[domain/corp.example]\nad_domain = corp.example\n",
       "corp.example"},
      {"[domain/LAB]\nid_provider = ldap\nkrb5_realm = LAB.EXAMPLE\n", "LAB.EXAMPLE"},
      {"[domain/office.example]\nid_provider = ad\n", "office.example"},
      {"[sssd]\nservices = nss\n", ""},
      {"", ""},
  };
  for (const auto& [conf, realm] : cases) EXPECT_EQ(realmFromSssd(conf), realm) << conf;
}

}  // namespace
}  // namespace tolvo::sysinfo
