#include "platform/desk_follow.h"

namespace tolvo::platform {

DesktopFollower::DesktopFollower(std::unique_ptr<DesktopSystem> sys, base::LoggerPtr log)
    : sys_(std::move(sys)), log_(log ? std::move(log) : base::discardLogger()) {}

void DesktopFollower::follow() {
  if (!sys_) return;
  std::unique_ptr<DesktopHandle> d = sys_->openInput();
  if (!d) {
    // The secure desktop refuses processes without the right token; saying so once is enough,
    // it would otherwise fill the log on every frame.
    if (!warned_) {
      warned_ = true;
      log_->warn("no se puede abrir el escritorio de entrada", {{"actual", cur_}});
    }
    return;
  }
  std::string name = d->name();
  if (name == cur_) return;  // `d` closes here
  if (!sys_->attach(*d)) return;
  curH_ = std::move(d);  // the previous handle closes here
  log_->info("escritorio activo", {{"nombre", name}});
  cur_ = std::move(name);
  ++gen_;
}

}  // namespace tolvo::platform
