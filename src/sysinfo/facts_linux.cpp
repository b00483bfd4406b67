// The machine's facts on Linux, from /proc, /sys, statvfs, getifaddrs and the ethtool ioctls.
// No program is started.

// <net/if.h> before the kernel headers, which then leave its definitions alone.
#include <net/if.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"
#include "sysinfo/ethtool_linux.h"
#include "sysinfo/link_stats_linux.h"
#include "sysinfo/linux_facts.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

namespace fs = std::filesystem;

namespace {

std::string readSmall(const fs::path& p, std::size_t max = 1 << 20) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string out(max, '\0');
  in.read(out.data(), static_cast<std::streamsize>(max));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string readLine(const fs::path& p) {
  return std::string(base::trimSpace(readSmall(p, 4096)));
}

std::uint64_t readNumber(const fs::path& p, int base = 10) {
  std::string s = readLine(p);
  std::string_view v = s;
  if (base == 16 && (v.starts_with("0x") || v.starts_with("0X"))) v.remove_prefix(2);
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  return ec == std::errc() ? out : 0;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string cpuName() {
  std::istringstream in(readSmall("/proc/cpuinfo"));
  std::string fallback;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = base::trimSpace(std::string_view(line).substr(0, colon));
    auto value = std::string(base::trimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "model name" && !value.empty()) return value;
    if ((key == "Hardware" || key == "Processor" || key == "cpu model") && fallback.empty()) {
      fallback = value;
    }
  }
  return fallback;
}

// The memory the kernel has blocks for (what is installed, less firmware holes), else its
// usable total.
std::uint64_t installedMemory() {
  const std::uint64_t block = readNumber("/sys/devices/system/memory/block_size_bytes", 16);
  std::uint64_t online = 0;
  std::error_code ec;
  if (block != 0) {
    for (const auto& e : fs::directory_iterator("/sys/devices/system/memory", ec)) {
      const auto name = e.path().filename().string();
      if (!name.starts_with("memory") || name.size() == 6) continue;
      if (readLine(e.path() / "online") == "1") online += block;
    }
  }
  if (online != 0) return online;
  std::istringstream in(readSmall("/proc/meminfo"));
  for (std::string key; in >> key;) {
    std::uint64_t kb = 0;
    if (key == "MemTotal:" && (in >> kb)) return kb * 1024;
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

std::string diskBus(const std::string& name, const std::string& realPath) {
  if (name.starts_with("nvme")) return "NVMe";
  if (realPath.contains("/usb")) return "USB";
  if (realPath.contains("/virtio")) return "Virtio";
  if (realPath.contains("/mmc_host/") || name.starts_with("mmcblk")) return "SD";
  if (realPath.contains("/ata")) return "SATA";
  if (realPath.contains("/host")) return "SCSI";
  return {};
}

}  // namespace

std::vector<Disk> disksUnder(const std::filesystem::path& sysBlock) {
  std::vector<Disk> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sysBlock, ec)) {
    const auto name = e.path().filename().string();
    // Only block devices backed by a device: loops, RAM disks, device-mapper and RAID sets
    // are views of other disks, not disks.
    if (!fs::exists(e.path() / "device")) continue;
    if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram") ||
        name.starts_with("dm-") || name.starts_with("md") || name.starts_with("sr")) {
      continue;
    }
    std::error_code rec;
    const auto real = fs::canonical(e.path(), rec).string();
    Disk d;
    d.model = readLine(e.path() / "device" / "model");
    if (d.model.empty()) d.model = readLine(e.path() / "device" / "name");
    if (d.model.empty()) d.model = name;
    d.bus = diskBus(name, real);
    const auto rot = readLine(e.path() / "queue" / "rotational");
    d.media = rot == "0" ? "SSD" : rot == "1" ? "HDD" : "";
    d.media = diskMedia(d.media, d.bus);
    d.size = readNumber(e.path() / "size") * 512;
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const Disk& a, const Disk& b) { return a.model < b.model; });
  return out;
}

namespace {

std::string pciVendor(std::uint64_t id) {
  switch (id) {
    case 0x10de:
      return "NVIDIA";
    case 0x8086:
      return "Intel Corporation";
    case 0x1002:
      return "Advanced Micro Devices, Inc. [AMD/ATI]";
    case 0x15ad:
      return "VMware";
    case 0x80ee:
      return "VirtualBox";
    case 0x1414:
      return "Microsoft Corporation (Hyper-V)";
    case 0x1af4:
      return "Red Hat, Inc. (virtual)";
    case 0x1234:
      return "QEMU (virtual)";
    case 0x1b36:
      return "Red Hat, Inc. (virtual)";
    case 0x102b:
      return "Matrox";
    case 0x1a03:
      return "ASPEED Technology";
    default:
      return {};
  }
}

// The device's name from the PCI database when the system has one.
std::string pciDeviceName(std::uint64_t vendor, std::uint64_t device) {
  for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(db);
    if (!in) continue;
    char vend[8], dev[8];
    std::snprintf(vend, sizeof vend, "%04llx", static_cast<unsigned long long>(vendor));
    std::snprintf(dev, sizeof dev, "%04llx", static_cast<unsigned long long>(device));
    bool inVendor = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        if (inVendor) return {};
        inVendor = line.starts_with(vend);
      } else if (inVendor && line.size() > 6 && line[1] != '\t' && line.compare(1, 4, dev) == 0) {
        return std::string(base::trimSpace(std::string_view(line).substr(5)));
      }
    }
    return {};
  }
  return {};
}

}  // namespace

std::vector<GPU> gpusUnder(const std::filesystem::path& drmClass, const std::string& ramType) {
  std::vector<GPU> out;
  std::error_code ec;
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(drmClass, ec)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    const fs::path dev = e.path() / "device";
    std::error_code rec;
    const auto real = fs::canonical(dev, rec).string();
    if (real.empty() || !seen.insert(real).second) continue;
    const std::uint64_t vendor = readNumber(dev / "vendor", 16);
    const std::uint64_t device = readNumber(dev / "device", 16);
    const auto driver = fs::read_symlink(dev / "driver", rec).filename().string();
    GPU g;
    g.vendor = pciVendor(vendor);
    g.name = pciDeviceName(vendor, device);
    if (g.name.empty()) {
      g.name = driver.empty() ? name : driver;
      if (driver == "virtio-pci" || driver == "virtio_gpu" || driver == "bochs-drm" ||
          driver == "bochs" || driver == "qxl" || driver == "cirrus" || driver == "vmwgfx" ||
          driver == "vboxvideo" || driver == "hyperv_drm" || driver == "simple-framebuffer" ||
          driver == "simpledrm" || driver == "vkms") {
        g.name = "Adaptador de pantalla virtual (" + driver + ")";
      }
    }
    g.memory = readNumber(dev / "mem_info_vram_total");
    g.kind = classifyGPU(g.name, g.vendor, g.memory);
    g.memType = gpuMemType(g.kind, ramType);
    out.push_back(std::move(g));
  }
  return out;
}

bool octal(char c) {
  return c >= '0' && c <= '7';
}

namespace {

// /proc/self/mounts writes space, tab, newline and backslash as octal escapes.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> labelsByDevice() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/disk/by-label", ec)) {
    std::error_code rec;
    auto target = fs::canonical(e.path(), rec);
    if (!rec) out[target.string()] = unescapeMount(e.path().filename().string());
  }
  return out;
}

}  // namespace

std::optional<std::string> ramTypeFromDMI(std::string_view table) {
  std::size_t pos = 0;
  while (pos + 4 <= table.size()) {
    const auto type = static_cast<std::uint8_t>(table[pos]);
    const auto len = static_cast<std::uint8_t>(table[pos + 1]);
    if (len < 4 || pos + len > table.size()) break;
    if (type == 17 && len > 0x12) {
      const auto size = static_cast<std::uint8_t>(table[pos + 0x0C]) |
                        static_cast<std::uint8_t>(table[pos + 0x0D]) << 8;
      // Size 0: an empty slot; 0xFFFF: unknown, but populated.
      if (size != 0) return memTypeName(static_cast<std::uint8_t>(table[pos + 0x12]));
    }
    if (type == 127) break;
    // The formatted area is followed by its strings, ended by two zero bytes.
    std::size_t next = pos + len;
    while (next + 1 < table.size() && !(table[next] == '\0' && table[next + 1] == '\0')) ++next;
    pos = next + 2;
  }
  return std::nullopt;
}

SlowFacts querySlowFacts() {
  SlowFacts f;
  f.cpu = cpuName();
  f.ram = installedMemory();
  // The SMBIOS table is readable by root only; the helper usually runs as the desktop's user.
  if (auto t = ramTypeFromDMI(readSmall("/sys/firmware/dmi/tables/DMI"))) f.ramType = *t;
  f.disks = disksUnder("/sys/block");
  f.gpus = gpusUnder("/sys/class/drm", f.ramType);
  return f;
}

Identity identity() {
  Identity id;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string_view host(buf);
    auto dot = host.find('.');
    id.host = upper(host.substr(0, dot));
    if (dot != std::string_view::npos) id.domain = upper(host.substr(dot + 1));
  }
  // A computer joined to a directory names its realm in sssd's configuration.
  const std::string realm = realmFromSssd(readSmall("/etc/sssd/sssd.conf"));
  if (!realm.empty()) {
    id.domain = upper(realm);
    id.inDomain = true;
  }
  return id;
}

std::string realmFromSssd(std::string_view conf) {
  std::istringstream in{std::string(conf)};
  bool inDomainSection = false;
  std::string firstDomain;
  for (std::string line; std::getline(in, line);) {
    auto l = base::trimSpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[') {
      inDomainSection = l.starts_with("[domain/");
      if (inDomainSection && firstDomain.empty() && l.back() == ']') {
        firstDomain = std::string(l.substr(8, l.size() - 9));
      }
      continue;
    }
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = base::trimSpace(l.substr(0, eq));
    auto value = base::trimSpace(l.substr(eq + 1));
    if (inDomainSection && base::equalFold(key, "ad_domain") && !value.empty()) {
      return std::string(value);
    }
    if (inDomainSection && base::equalFold(key, "krb5_realm") && !value.empty()) {
      return std::string(value);
    }
  }
  return firstDomain;
}

std::vector<Volume> volumes() {
  std::vector<Volume> out;
  std::istringstream in(readSmall("/proc/self/mounts"));
  std::set<std::string> devices;
  const auto labels = labelsByDevice();
  static const std::set<std::string, std::less<>> kSkipFs{"squashfs", "iso9660", "udf", "erofs"};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string src, mnt, type;
    if (!(fields >> src >> mnt >> type)) continue;
    // Fixed volumes are the ones on block devices; read-only images (snaps, discs) are not.
    if (!src.starts_with("/dev/") || kSkipFs.contains(type)) continue;
    src = unescapeMount(src);
    mnt = unescapeMount(mnt);
    std::error_code ec;
    auto dev = fs::canonical(src, ec);
    const std::string key = ec ? src : dev.string();
    // A device mounted twice (bind mounts) is one volume, at its first mount point.
    if (!devices.insert(key).second) continue;
    struct statvfs sv {};
    if (::statvfs(mnt.c_str(), &sv) != 0) continue;
    const std::uint64_t total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    if (total == 0) continue;
    Volume v{.mount = mnt,
             .label = {},
             .fs = type,
             .total = total,
             .free = static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize};
    if (auto it = labels.find(key); it != labels.end()) v.label = it->second;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<IfSample> sampleInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  struct Kept {
    IfSample s;
    bool hardware = false;
  };
  std::map<std::string, Kept> byName;
  std::vector<std::string> order;
  ethtool::Socket sock;
  const auto counters = linkCounters64();
  // First the links (their counters), then the addresses.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const unsigned flags = a->ifa_flags;
    // Up, not loopback, and with carrier: a cable in, an associated radio.
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_RUNNING)) continue;
    const std::string name = a->ifa_name;
    Kept k;
    k.s.info.name = name;
    k.s.index = ::if_nametoindex(name.c_str());
    if (auto c = counters.find(k.s.index); c != counters.end()) {
      k.s.inBytes = c->second.first;
      k.s.outBytes = c->second.second;
    } else if (a->ifa_data) {
      const auto* st = static_cast<const rtnl_link_stats*>(a->ifa_data);
      k.s.inBytes = st->rx_bytes;
      k.s.outBytes = st->tx_bytes;
    }
    if (auto d = sock.driver(name)) {
      k.hardware = !d->busInfo.empty() && d->busInfo != "N/A" && d->busInfo != "tun";
      k.s.info.desc = d->driver;
      if (!d->busInfo.empty() && k.hardware) k.s.info.desc += " (" + d->busInfo + ")";
    }
    k.s.info.speed = sock.speed(name);
    k.s.info.wireless = sock.wireless(name);
    if (byName.emplace(name, std::move(k)).second) order.push_back(name);
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto it = byName.find(a->ifa_name);
    if (it == byName.end()) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const std::uint32_t ip = ntohl(sin->sin_addr.s_addr);
    if ((ip >> 16) == 0xA9FE) continue;  // 169.254/16
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
      it->second.s.info.ips.push_back(text);
  }
  ::freeifaddrs(list);
  const bool anyHardware =
      std::any_of(byName.begin(), byName.end(), [](const auto& kv) { return kv.second.hardware; });
  std::vector<IfSample> out;
  for (const auto& name : order) {
    auto& k = byName[name];
    if (anyHardware && !k.hardware) continue;
    out.push_back(std::move(k.s));
  }
  return out;
}

}  // namespace tolvo::sysinfo
