// The portable rules of the inventory: memory type names, the graphics classification, the
// reading of the slow query's output, and the JSON of the description.
#include <regex>

#include "base/text.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {

std::string memTypeName(std::int64_t code) {
  switch (code) {
    case 18:
      return "DDR";
    case 19:
      return "DDR2";
    case 24:
      return "DDR3";
    case 26:
      return "DDR4";
    case 29:
      return "LPDDR3";
    case 30:
      return "LPDDR4";
    case 34:
      return "DDR5";
    case 35:
      return "LPDDR5";
    default:
      return {};
  }
}

std::string classifyGPU(std::string_view name, std::string_view vendor, std::uint64_t memory) {
  const std::string s = base::toLowerAscii(name) + " " + base::toLowerAscii(vendor);
  static const std::regex kVirtual(
      "basic display|basic render|remote display|hyper-v|vmware|virtualbox|citrix|parsec|idd|"
      "virtual",
      std::regex::icase);
  static const std::regex kArc(R"(\barc\b.*\b[ab]\d{3})", std::regex::icase);
  static const std::regex kRadeon(R"(\b(rx|r9|r7|firepro|radeon pro|w\d{4}|hd \d{4})\b)",
                                  std::regex::icase);
  if (std::regex_search(s, kVirtual)) return "virtual";
  if (s.contains("nvidia")) return "dedicada";
  if (s.contains("intel")) return std::regex_search(s, kArc) ? "dedicada" : "integrada";
  if (s.contains("amd") || s.contains("ati") || s.contains("radeon")) {
    return std::regex_search(s, kRadeon) ? "dedicada" : "integrada";
  }
  return memory < kIntegratedBelow ? "integrada" : "dedicada";
}

std::string gpuMemType(std::string_view kind, std::string_view ramType) {
  if (kind != "integrada") return {};
  std::string out = "comparte la memoria del sistema";
  if (!ramType.empty()) out += " (" + std::string(ramType) + ")";
  return out;
}

std::string diskMedia(std::string_view media, std::string_view bus) {
  if (media.empty() || media == "Unspecified" || media == "0") {
    return base::equalFold(bus, "NVMe") ? "SSD" : "";
  }
  return std::string(media);
}

namespace {

// A number that PowerShell may print as a number or as text; anything else reads as 0.
std::uint64_t number(const base::Json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    return d > 0 && d < 1.8e19 ? static_cast<std::uint64_t>(d) : 0;
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::uint64_t out = 0;
    for (char c : s) {
      if (c < '0' || c > '9' || out > (UINT64_MAX - 9) / 10) return 0;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return out;
  }
  return 0;
}

std::string text(const base::Json* v) {
  if (!v) return {};
  if (v->is_string()) return std::string(base::trimSpace(v->get_ref<const std::string&>()));
  if (v->is_number()) return v->dump();
  return {};
}

// A list that PowerShell prints as a single object when it has one element.
std::vector<const base::Json*> items(const base::Json* v) {
  std::vector<const base::Json*> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_object()) out.push_back(&e);
    }
  } else if (v->is_object()) {
    out.push_back(v);
  }
  return out;
}

}  // namespace

SlowFacts slowFactsFrom(std::string_view output) {
  SlowFacts f;
  auto parsed = base::parseJson(base::trimSpace(output));
  if (!parsed || !parsed->is_object()) return f;
  const base::Json& j = *parsed;
  f.cpu = text(base::findMember(j, "cpu"));
  f.ram = number(base::findMember(j, "ram"));
  f.ramType = memTypeName(static_cast<std::int64_t>(number(base::findMember(j, "ramtype"))));
  for (const base::Json* d : items(base::findMember(j, "disks"))) {
    Disk disk{.model = text(base::findMember(*d, "model")),
              .media = text(base::findMember(*d, "media")),
              .bus = text(base::findMember(*d, "bus")),
              .size = number(base::findMember(*d, "size"))};
    disk.media = diskMedia(disk.media, disk.bus);
    f.disks.push_back(std::move(disk));
  }
  for (const base::Json* g : items(base::findMember(j, "gpus"))) {
    GPU gpu;
    gpu.name = text(base::findMember(*g, "name"));
    gpu.vendor = text(base::findMember(*g, "vendor"));
    const std::uint64_t mem = number(base::findMember(*g, "mem"));
    gpu.memory = mem != 0 ? mem : number(base::findMember(*g, "ram"));
    gpu.kind = classifyGPU(gpu.name, gpu.vendor, gpu.memory);
    gpu.memType = gpuMemType(gpu.kind, f.ramType);
    f.gpus.push_back(std::move(gpu));
  }
  return f;
}

namespace {

template <typename T, typename F>
base::Json listOrNull(const std::vector<T>& v, F each) {
  if (v.empty()) return nullptr;
  base::Json out = base::Json::array();
  for (const auto& e : v) out.push_back(each(e));
  return out;
}

}  // namespace

base::Json toJson(const NetIf& n) {
  return base::Json{{"name", n.name}, {"desc", n.desc}, {"speed", n.speed},      {"rx", n.rx},
                    {"tx", n.tx},     {"ips", n.ips},   {"wireless", n.wireless}};
}

base::Json toJson(const std::vector<NetIf>& nets) {
  base::Json out = base::Json::array();
  for (const auto& n : nets) out.push_back(toJson(n));
  return out;
}

base::Json toJson(const Info& info) {
  return base::Json{
      {"host", info.host},
      {"domain", info.domain},
      {"inDomain", info.inDomain},
      {"os", info.os},
      {"cpu", info.cpu},
      {"ram", info.ram},
      {"ramType", info.ramType},
      {"volumes", listOrNull(info.volumes,
                             [](const Volume& v) {
                               return base::Json{{"mount", v.mount},
                                                 {"label", v.label},
                                                 {"fs", v.fs},
                                                 {"total", v.total},
                                                 {"free", v.free}};
                             })},
      {"disks",
       listOrNull(info.disks,
                  [](const Disk& d) {
                    return base::Json{
                        {"model", d.model}, {"media", d.media}, {"bus", d.bus}, {"size", d.size}};
                  })},
      {"gpus", listOrNull(info.gpus,
                          [](const GPU& g) {
                            return base::Json{{"name", g.name},
                                              {"vendor", g.vendor},
                                              {"kind", g.kind},
                                              {"memory", g.memory},
                                              {"memType", g.memType}};
                          })},
      {"nets", toJson(info.nets)},
  };
}

}  // namespace tolvo::sysinfo
