#include "platform/local_activity.h"

#include <cstdlib>

namespace tolvo::platform {

void LocalActivity::record(const InputRecord& r) {
  if (r.injected) return;
  if (r.kind == InputKind::Motion) {
    const bool counts = haveRef_ && (std::abs(r.x - refX_) > kJitterPixels ||
                                     std::abs(r.y - refY_) > kJitterPixels);
    if (!haveRef_ || counts) {
      haveRef_ = true;
      refX_ = r.x;
      refY_ = r.y;
    }
    if (!counts) return;
  }
  last_.store(r.unixNanos);
}

bool LocalActivity::active(std::chrono::nanoseconds window, std::int64_t nowNanos) const {
  const std::int64_t last = last_.load();
  return last != 0 && nowNanos - last < window.count();
}

bool isInjectedDevice(std::string_view name) {
  return name.find("XTEST") != std::string_view::npos;
}

}  // namespace tolvo::platform
