#include "nirvel/machine_domain.h"

#include "base/text.h"

namespace tolvo::nirvel {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The first entry of `domains` in the [sssd] section: what `realm join` writes.
std::string sssdDomain(std::string_view conf) {
  bool inSssd = false;
  while (!conf.empty()) {
    const auto nl = conf.find('\n');
    std::string_view line = base::trimSpace(conf.substr(0, nl));
    conf = nl == std::string_view::npos ? std::string_view{} : conf.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inSssd = base::equalFold(line, "[sssd]");
      continue;
    }
    if (!inSssd) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!base::equalFold(base::trimSpace(line.substr(0, eq)), "domains")) continue;
    for (const std::string& d : base::splitTrim(line.substr(eq + 1), ',')) {
      if (!d.empty()) return d;
    }
  }
  return {};
}

// What follows the first dot of a full name, unless it is a placeholder.
std::string dnsDomain(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return {};
  std::string_view d = name.substr(dot + 1);
  if (d.back() == '.') d.remove_suffix(1);
  if (d.empty() || base::equalFold(d, "localdomain") || base::equalFold(d, "local")) return {};
  return std::string(d);
}

}  // namespace

std::string domainFromSources(std::string_view sssdConf, std::string_view hostName,
                              std::string_view canonicalName) {
  if (std::string realm = sssdDomain(sssdConf); !realm.empty()) return upper(realm);
  if (std::string d = dnsDomain(hostName); !d.empty()) return upper(d);
  return upper(dnsDomain(canonicalName));
}

}  // namespace tolvo::nirvel
