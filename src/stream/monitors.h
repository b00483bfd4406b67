// One peer's view of the displays: the monitor list it last saw, which monitor (or all of them,
// -1) the technician watches, and how the last frame maps back to desktop pixels.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/monitor.h"

namespace tolvo::stream {

// Where the last frame came from: its top-left corner on the desktop and the desktop pixels per
// frame pixel (0 before the first frame).
struct FrameMapping {
  int originX = 0;
  int originY = 0;
  double scaleX = 0;
  double scaleY = 0;

  friend bool operator==(const FrameMapping&, const FrameMapping&) = default;
};

// A picture pixel as the desktop pixel at the centre of the block it stands for, plus the
// origin; without a scale the point is taken as it is. Saturates at the int range.
std::pair<int, int> toDesktop(const FrameMapping& m, std::int64_t x, std::int64_t y);

// {"t":"monitors","list":[{"x","y","w","h","primary"}, ...],"sel":S}; an empty list is null.
base::Json monitorsMessage(const std::vector<platform::Monitor>& list, int sel);

// Thread-safe: the stream, the input handler and the "input" open handler all use it.
class MonitorSelection {
 public:
  static constexpr int kAll = -1;

  explicit MonitorSelection(std::vector<platform::Monitor> initial = {});

  // The rectangle to capture: empty without monitors, the union of all for kAll, else the
  // selected one.
  platform::Rect area() const;

  // Takes a fresh list; true when it differs from the stored one (length or any field). A
  // selection that no longer exists falls back to 0; kAll stays.
  bool update(std::vector<platform::Monitor> list);

  // Selects monitor i or kAll; anything else keeps the selection (false).
  bool select(int i);

  base::Json message() const;
  int selected() const;
  std::vector<platform::Monitor> list() const;

  void setMapping(const FrameMapping& m);
  // The input handler maps pointer positions with it (toDesktop).
  FrameMapping mapping() const;

 private:
  mutable std::mutex mu_;                // the peer's monMu
  std::vector<platform::Monitor> mons_;  // guarded by mu_
  int sel_ = 0;                          // guarded by mu_
  FrameMapping map_;                     // guarded by mu_
};

}  // namespace tolvo::stream
