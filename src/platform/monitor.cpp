#include "platform/monitor.h"

#include "platform/platform.h"

namespace tolvo::platform {

void to_json(nlohmann::json& j, const Monitor& m) {
  j = nlohmann::json{{"x", m.x}, {"y", m.y}, {"w", m.w}, {"h", m.h}, {"primary", m.primary}};
}

void from_json(const nlohmann::json& j, Monitor& m) {
  m = Monitor{};
  if (auto it = j.find("x"); it != j.end() && it->is_number()) m.x = it->get<int>();
  if (auto it = j.find("y"); it != j.end() && it->is_number()) m.y = it->get<int>();
  if (auto it = j.find("w"); it != j.end() && it->is_number()) m.w = it->get<int>();
  if (auto it = j.find("h"); it != j.end() && it->is_number()) m.h = it->get<int>();
  if (auto it = j.find("primary"); it != j.end() && it->is_boolean()) m.primary = it->get<bool>();
}

void sortMonitors(std::vector<Monitor>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
}

std::vector<Monitor> monitorsOrPrimary(std::vector<Monitor> found, int primaryW, int primaryH) {
  if (found.empty()) return {Monitor{0, 0, primaryW, primaryH, true}};
  sortMonitors(found);
  return found;
}

Rect boundingRect(const std::vector<Monitor>& list) {
  Rect r;
  for (const Monitor& m : list) r = r.unite(m.rect());
  return r;
}

void to_json(nlohmann::json& j, const FileRoot& r) {
  j = nlohmann::json{{"name", r.name}, {"path", r.path}, {"kind", r.kind}};
  if (!r.label.empty()) j["label"] = r.label;
  if (r.free != 0) j["free"] = r.free;
  if (r.total != 0) j["total"] = r.total;
}

void from_json(const nlohmann::json& j, FileRoot& r) {
  r = FileRoot{};
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("name", r.name);
  text("path", r.path);
  text("kind", r.kind);
  text("label", r.label);
  if (auto it = j.find("free"); it != j.end() && it->is_number_integer())
    r.free = it->get<std::int64_t>();
  if (auto it = j.find("total"); it != j.end() && it->is_number_integer())
    r.total = it->get<std::int64_t>();
}

}  // namespace tolvo::platform
