#include "stream/monitors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvo::stream {

namespace {
int saturate(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, double(std::numeric_limits<int>::min()),
                 double(std::numeric_limits<int>::max()));
  return static_cast<int>(v);
}
}  // namespace

std::pair<int, int> toDesktop(const FrameMapping& m, std::int64_t x, std::int64_t y) {
  double dx = double(x);
  double dy = double(y);
  if (m.scaleX > 0) {
    dx = std::trunc(dx * m.scaleX + m.scaleX / 2);
    dy = std::trunc(dy * m.scaleY + m.scaleY / 2);
  }
  return {saturate(dx + m.originX), saturate(dy + m.originY)};
}

base::Json monitorsMessage(const std::vector<platform::Monitor>& list, int sel) {
  base::Json l = nullptr;
  if (!list.empty()) {
    l = base::Json::array();
    for (const auto& m : list) l.push_back(m);
  }
  return base::Json{{"t", "monitors"}, {"list", std::move(l)}, {"sel", sel}};
}

MonitorSelection::MonitorSelection(std::vector<platform::Monitor> initial)
    : mons_(std::move(initial)) {}

platform::Rect MonitorSelection::area() const {
  std::lock_guard lock(mu_);
  if (mons_.empty()) return {};
  if (sel_ == kAll) return platform::boundingRect(mons_);
  if (sel_ >= 0 && sel_ < int(mons_.size())) return mons_[std::size_t(sel_)].rect();
  return mons_.front().rect();
}

bool MonitorSelection::update(std::vector<platform::Monitor> list) {
  std::lock_guard lock(mu_);
  if (list == mons_) return false;
  mons_ = std::move(list);
  if (sel_ >= int(mons_.size())) sel_ = 0;
  return true;
}

bool MonitorSelection::select(int i) {
  std::lock_guard lock(mu_);
  if (i != kAll && (i < 0 || i >= int(mons_.size()))) return false;
  sel_ = i;
  return true;
}

base::Json MonitorSelection::message() const {
  std::lock_guard lock(mu_);
  return monitorsMessage(mons_, sel_);
}

int MonitorSelection::selected() const {
  std::lock_guard lock(mu_);
  return sel_;
}

std::vector<platform::Monitor> MonitorSelection::list() const {
  std::lock_guard lock(mu_);
  return mons_;
}

void MonitorSelection::setMapping(const FrameMapping& m) {
  std::lock_guard lock(mu_);
  map_ = m;
}

FrameMapping MonitorSelection::mapping() const {
  std::lock_guard lock(mu_);
  return map_;
}

}  // namespace tolvo::stream
