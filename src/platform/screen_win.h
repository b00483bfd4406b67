// Screen capture with plain GDI: the screen device context copied into a 32-bit top-down DIB
// section, the cursor drawn in, converted to RGBA. Also the facts about the displays.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/helper_desk.h"
#include "platform/platform.h"
#include "platform/win_handle_win.h"

namespace tolvo::platform {

// One capture surface, reused while the requested size stays the same. One thread at a time.
class GdiScreen final : public SurfaceScreen {
 public:
  GdiScreen() = default;
  ~GdiScreen() override = default;

  base::Result<Image> capture(const Rect& area) override;
  std::vector<Monitor> monitors() override;

  // Frees the GDI objects; the next capture sets them up again (a desktop switch needs this).
  void release() override;
  // How many times a surface was set up; tells reuse from rebuilding.
  std::uint64_t surfaceBuilds() const { return builds_; }

 private:
  base::Status setup(int w, int h);
  void drawCursor(int originX, int originY);

  int w_ = 0;
  int h_ = 0;
  // Destroyed in reverse order: the DIB section is selected out before it and the memory
  // context are deleted.
  win::MemDC memDC_;
  win::Bitmap bitmap_;
  win::Selection selected_;
  const std::uint8_t* bits_ = nullptr;  // the DIB section's pixels, B G R x, top-down
  std::vector<std::uint8_t> img_;       // RGBA, what capture() returns
  BgrxConverter convert_;
  std::uint64_t builds_ = 0;
};

// The displays in virtual-desktop pixels, primary first, then by x, then by y; never empty.
// Safe from any thread.
std::vector<Monitor> monitors();

// The virtual desktop: the union of all displays.
Rect virtualScreen();

struct Size {
  int w = 0;
  int h = 0;
};
// The primary display's size.
Size screenSize();

// Makes every coordinate of this process physical pixels (per-monitor awareness v2 where the
// system has it, system awareness otherwise). Call once, before any window or capture.
void enableDPIAwareness();

// Keeps the display and the system awake while the calling thread lives.
void keepDisplayOn();

}  // namespace tolvo::platform
