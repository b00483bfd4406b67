#include "app/shared_screen.h"

namespace tolvo::app {

SharedScreen::SharedScreen(std::shared_ptr<platform::Screen> screen, int rowWorkers)
    : s_(std::move(screen)), rows_(rowWorkers) {}

std::vector<platform::Monitor> SharedScreen::monitors() {
  std::lock_guard lock(mu_);
  return s_->monitors();
}

base::Result<platform::Image> SharedScreen::captureInto(Frame& buf, const platform::Rect& area,
                                                        int W, int H) {
  std::lock_guard lock(mu_);
  auto img = s_->capture(area);
  if (!img) return std::unexpected(std::move(img.error()));
  return scaleFrame(buf, *img, W, H, rows_).image();
}

}  // namespace tolvo::app
