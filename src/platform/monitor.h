// Displays and rectangles in virtual-desktop pixels. The virtual desktop is the union of every
// monitor; its origin may be negative when a monitor sits left of or above the primary one.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace tolvo::platform {

// A half-open rectangle: x0 <= x < x1, y0 <= y < y1.
struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }

  // The common part; empty() when they do not overlap.
  Rect intersect(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  // The smallest rectangle holding both; an empty operand is left out.
  Rect unite(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// One display. JSON {"x","y","w","h","primary"} as the technician receives it.
struct Monitor {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool primary = false;

  Rect rect() const { return {x, y, x + w, y + h}; }

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

void to_json(nlohmann::json& j, const Monitor& m);
void from_json(const nlohmann::json& j, Monitor& m);

// Stable order used for every monitor list: primary first, then by x, then by y.
void sortMonitors(std::vector<Monitor>& list);

// The sorted list, or, when enumeration found nothing, one primary monitor at (0, 0) of the
// given primary-screen size. Never empty.
std::vector<Monitor> monitorsOrPrimary(std::vector<Monitor> found, int primaryW, int primaryH);

// The smallest rectangle holding every monitor (empty for an empty list).
Rect boundingRect(const std::vector<Monitor>& list);

}  // namespace tolvo::platform
