// The Linux collector on this machine, and the Linux sources worth a fixture.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sysinfo/link_stats_linux.h"
#include "sysinfo/linux_facts.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {
namespace {

// The collector runs against the real machine here, so the checks are limits and relations that
// hold on a usual host. Exact values appear only for the OS name passed in, which must come back
// unchanged, and inside the prepared network namespace.
TEST(LinuxCollect, DescribesThisMachine) {
  SlowCache cache(querySlowFacts);
  const Info info = collectWith("Debian GNU/Linux 12", cache);
  EXPECT_EQ(info.os, "Debian GNU/Linux 12");
  EXPECT_FALSE(info.host.empty());
  // The host must be the short name in capitals: a dot would mean a full domain name got through.
  EXPECT_EQ(info.host.find_first_of("abcdefghijklmnopqrstuvwxyz."), std::string::npos) << info.host;
  EXPECT_FALSE(info.cpu.empty());
  // 64ull << 20 is 67,108,864, which pins the unit to bytes: 16 GiB reported in KiB would be
  // 16,777,216 and fail.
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
  // The address, driver name and speed below hold only where the veth pair was set up, so the
  // variable gates them. Speed is in bits per second, making the expected value 10 Gbit/s.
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

namespace fs = std::filesystem;

// A small sysfs: the links and files the collector follows, as the kernel lays them out.
class FakeSys : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart. Clearing the folder first
  // removes what an earlier process with the same id may have left; file() and link() then create
  // the folders they need.
  void SetUp() override {
    root = fs::temp_directory_path() / ("tolvo-sysfs-" + std::to_string(::getpid()));
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Text ends with a newline, as sysfs attributes do, so the readers under test have to strip it.
  // A parent that is itself a link is followed, and the file lands in the link's target.
  void file(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text << "\n";
  }
  // Both paths are relative to root. The target folder is made first so that the link never
  // dangles, and later calls can create entries through it. Making the same link twice throws.
  void link(const fs::path& rel, const fs::path& target) {
    fs::create_directories((root / rel).parent_path());
    fs::create_directories(root / target);
    fs::create_directory_symlink(root / target, root / rel);
  }
  fs::path root;
};

TEST_F(FakeSys, DisksByBusAndMediaWithoutViews) {
  const fs::path pci = "devices/pci0000:00";
  link("block/nvme0n1", pci / "0000:00:1d.0/nvme/nvme0/nvme0n1");
  // The padding after the model must be gone in the result, which expects "Samsung SSD 980 1TB".
  file(pci / "0000:00:1d.0/nvme/nvme0/nvme0n1/device/model", "Samsung SSD 980 1TB   ");
  file(pci / "0000:00:1d.0/nvme/nvme0/nvme0n1/queue/rotational", "0");
  file(pci / "0000:00:1d.0/nvme/nvme0/nvme0n1/size", "1953525168");
  const fs::path sda = pci / "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  link("block/sda", sda);
  file(sda / "device/model", "ST2000DM008-2FR1");
  file(sda / "queue/rotational", "1");
  file(sda / "size", "3907029168");
  // This path has the same host and target parts as sda's; what tells the two apart is usb2 in
  // place of ata1.
  const fs::path usb = pci / "0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  link("block/sdb", usb);
  file(usb / "device/model", "Flash Disk");
  file(usb / "queue/rotational", "1");
  file(usb / "size", "62914560");
  // Views of other storage: no device behind them, or named as such.
  link("block/loop0", "devices/virtual/block/loop0");
  file("devices/virtual/block/loop0/size", "100");
  link("block/dm-0", "devices/virtual/block/dm-0");
  // Unlike loop0, this one does have a device folder, so checking for a device alone would let it
  // into the list.
  file("devices/virtual/block/dm-0/device/model", "x");

  const auto d = disksUnder(root / "block");
  // Five entries go in and three come out, ordered by model in byte order. "ST2000..." precedes
  // "Samsung..." because 'T' (0x54) sorts before 'a' (0x61).
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].model, "Flash Disk");
  EXPECT_EQ(d[0].bus, "USB");
  EXPECT_EQ(d[1].model, "ST2000DM008-2FR1");
  EXPECT_EQ(d[1].bus, "SATA");
  EXPECT_EQ(d[1].media, "HDD");
  // The size file counts 512-byte sectors, so 3907029168 becomes 2,000,398,934,016 bytes.
  EXPECT_EQ(d[1].size, 3907029168ull * 512);
  EXPECT_EQ(d[2].model, "Samsung SSD 980 1TB");
  EXPECT_EQ(d[2].bus, "NVMe");
  EXPECT_EQ(d[2].media, "SSD");
}

// Five entries in the class folder stand for three devices: card0 also brings a connector and a
// render node, which must not count as further adapters.
TEST_F(FakeSys, GraphicsAdaptersOncePerDeviceAndClassified) {
  const fs::path igpu = "devices/pci0000:00/0000:00:02.0";
  link("class/drm/card0", igpu / "drm/card0");
  // card0 is already a link, so this "device" link is created inside the real drm/card0 folder and
  // points back up to the PCI device.
  link("class/drm/card0/device", igpu);
  link("class/drm/card0-HDMI-A-1", igpu / "drm/card0/card0-HDMI-A-1");
  link("class/drm/renderD128", igpu / "drm/renderD128");
  file(igpu / "vendor", "0x8086");
  file(igpu / "device", "0x3e92");
  link((igpu / "driver").string(), "bus/pci/drivers/i915");
  const fs::path vgpu = "devices/pci0000:00/0000:00:01.0";
  link("class/drm/card1", vgpu / "drm/card1");
  link("class/drm/card1/device", vgpu);
  file(vgpu / "vendor", "0x1af4");
  file(vgpu / "device", "0x1050");
  link((vgpu / "driver").string(), "bus/pci/drivers/virtio-pci");
  const fs::path amd = "devices/pci0000:00/0000:03:00.0";
  link("class/drm/card2", amd / "drm/card2");
  link("class/drm/card2/device", amd);
  file(amd / "vendor", "0x1002");
  file(amd / "device", "0x73ff");
  file(amd / "mem_info_vram_total", "8589934592");
  link((amd / "driver").string(), "bus/pci/drivers/amdgpu");

  auto g = gpusUnder(root / "class/drm", "DDR4");
  ASSERT_EQ(g.size(), 3u);
  // Sorting by vendor gives the checks fixed positions without relying on the order in which the
  // folder is listed.
  std::sort(g.begin(), g.end(), [](const GPU& a, const GPU& b) { return a.vendor < b.vendor; });
  EXPECT_EQ(g[0].vendor, "Advanced Micro Devices, Inc. [AMD/ATI]");
  EXPECT_EQ(g[0].memory, 8589934592u);
  EXPECT_EQ(g[1].vendor, "Intel Corporation");
  EXPECT_EQ(g[1].kind, "integrada");
  // The "DDR4" passed to gpusUnder reappears here because an integrated adapter uses system
  // memory; the virtual one below gets no memory type.
  EXPECT_EQ(g[1].memType, "comparte la memoria del sistema (DDR4)");
  EXPECT_EQ(g[2].vendor, "Red Hat, Inc. (virtual)");
  EXPECT_EQ(g[2].kind, "virtual");
  EXPECT_EQ(g[2].memType, "");
}

TEST(LinuxLinkCounters, SeeTheBytesThatCrossAnInterface) {
  const auto lo = ::if_nametoindex("lo");
  // Index 0 means that no interface has this name.
  ASSERT_NE(lo, 0u);
  const auto before = linkCounters64();
  ASSERT_TRUE(before.contains(lo));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Nothing has to listen on this port, since loopback counts a datagram whether or not anyone
  // receives it. The socket stays unconnected, so an unreachable port does not surface as an error
  // on a later sendto.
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
  // 20 datagrams of 1000 bytes give 20,000 bytes of payload. Headers and other loopback traffic
  // only add to that, hence "at least". Loopback both sends and receives each packet, so both
  // counters must grow.
  EXPECT_GE(after.at(lo).first - before.at(lo).first, 20'000u);
  EXPECT_GE(after.at(lo).second - before.at(lo).second, 20'000u);
}

// Builds one SMBIOS structure: a four-byte header (type, length, two-byte handle), the formatted
// area, then the strings. The length byte covers the header as well, so formatted may hold at most
// 251 bytes. The two closing NULs end the last string and the string set.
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
  // Offsets are counted from the start of the structure, but structure() adds the four header
  // bytes itself, hence the "- 4". The size is little-endian: 8192 is 0x2000, stored as 0x00 then
  // 0x20.
  std::vector<std::uint8_t> f(0x24, 0);
  f[0x0C - 4] = static_cast<std::uint8_t>(sizeMiB & 0xFF);
  f[0x0D - 4] = static_cast<std::uint8_t>(sizeMiB >> 8);
  f[0x12 - 4] = memType;
  return structure(17, f, "DIMM 0");
}

TEST(LinuxSources, MemoryTypeFromTheFirstPopulatedModule) {
  const std::string bios = structure(0, std::vector<std::uint8_t>(0x14, 0), "Vendor\0Version");
  // The first module has size 0, an empty socket, and is passed over. The second decides the
  // answer, so the third one's different type has no effect.
  EXPECT_EQ(ramTypeFromDMI(bios + module(0, 24) + module(8192, 26) + module(8192, 34)), "DDR4");
  EXPECT_EQ(ramTypeFromDMI(bios + module(4096, 2)), "");  // populated, type without a name
  EXPECT_EQ(ramTypeFromDMI(bios + module(0, 26)), std::nullopt);
  EXPECT_EQ(ramTypeFromDMI(""), std::nullopt);
  // A truncated table stops the walk instead of reading past it.
  const std::string whole = bios + module(8192, 26);
  // The module takes 40 + 6 + 2 = 48 bytes. Cutting 12 leaves 36, fewer than its declared length
  // of 40, so it is rejected even though its size and type bytes are still present.
  EXPECT_EQ(ramTypeFromDMI(whole.substr(0, whole.size() - 12)), std::nullopt);
}

TEST(LinuxSources, RealmFromSssd) {
  // The second case shows krb5_realm winning over the section name LAB; the third falls back to
  // the section name because neither key is set.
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
