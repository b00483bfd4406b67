#include "platform/os_release.h"

#include <map>

namespace tolvo::platform {

namespace {
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}
}  // namespace

std::string osNameFromOsRelease(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    values[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  auto get = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string{} : it->second;
  };
  if (auto pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = get("NAME");
  if (auto ver = get("VERSION"); !name.empty() && !ver.empty()) name += " " + ver;
  return name.empty() ? "Linux" : name;
}

}  // namespace tolvo::platform
