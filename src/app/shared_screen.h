// The one platform screen of a session process, shared by the main technician's peer and the
// peers of additional technicians: captures, the scaling that copies a capture out of the
// screen's own buffer, and monitor enumeration all happen one at a time under its mutex.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/frame.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tolvo::app {

class SharedScreen {
 public:
  // rowWorkers: threads for scaling (<= 0: logical processors, at most 8).
  explicit SharedScreen(std::shared_ptr<platform::Screen> screen, int rowWorkers = 0);

  std::vector<platform::Monitor> monitors();

  // Captures `area` and scales it to W × H into `buf` (the peer's own buffer, so the next
  // capture of another peer cannot overwrite it). Returns a view of `buf`, or the capture error.
  base::Result<platform::Image> captureInto(Frame& buf, const platform::Rect& area, int W, int H);

 private:
  std::mutex mu_;
  std::shared_ptr<platform::Screen> s_;  // used under mu_
  RowWorkers rows_;                      // used under mu_
};

}  // namespace tolvo::app
