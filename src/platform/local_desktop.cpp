#include "platform/local_desktop.h"

namespace tolvo::platform {

std::unique_ptr<DesktopHandle> LocalDesktopWatch::check(DesktopSystem& sys) {
  std::unique_ptr<DesktopHandle> d = sys.openInput();
  if (!d) {
    offDefault_.store(true);
    return nullptr;
  }
  std::string name = d->name();
  offDefault_.store(name != "Default");
  if (name.empty() || name == last_) return nullptr;
  last_ = std::move(name);
  return d;
}

}  // namespace tolvo::platform
