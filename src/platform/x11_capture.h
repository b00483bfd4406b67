// Screen capture from an X display: the root window through MIT-SHM (plain GetImage without
// it), the cursor from XFixes, monitors from RandR. Linux layer only; an instance belongs to
// the thread that owns the display connection.
#pragma once

#include "platform/x11_include.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/image.h"
#include "platform/monitor.h"

namespace tolvo::platform::x11 {

struct CaptureOptions {
  bool useShm = true;  // false forces the GetImage path
  bool drawCursor = true;
  bool trackDamage = true;  // XDamage change hints when the server has the extension
};

class Capturer {
 public:
  Capturer(Display* dpy, CaptureOptions opt);
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  base::Result<Image> capture(const Rect& area);
  std::vector<Monitor> monitors();
  // The root window's size: the virtual desktop is (0, 0)-(w, h) on X.
  Rect desktop();

  bool usingShm() const { return shmOk_; }
  // Areas drawn between the two latest captures; std::nullopt when not known.
  std::optional<std::vector<Rect>> lastChanges() const;

 private:
  struct ShmImage;
  base::Status makeShm(int w, int h);
  // MIT-SHM into the reused segment; nullptr when shared memory cannot be used.
  base::Result<const XImage*> grabShm(const Rect& r);
  void convert(const XImage& img, int w, int h);
  void drawCursor(const Rect& r, std::uint8_t* pix);
  void noteDamage(bool fresh);

  Display* dpy_;
  CaptureOptions opt_;
  Window root_;
  Visual* visual_;
  int depth_;
  bool shmOk_ = false;
  bool fixes_ = false;
  bool randr15_ = false;
  std::unique_ptr<ShmImage> shm_;
  int w_ = 0;
  int h_ = 0;
  std::vector<std::uint8_t> rgba_;  // the picture when it is not converted in the segment
  BgrxConverter conv_;

  // Change hints.
  int damageEvent_ = -1;
  unsigned long damage_ = 0;
  unsigned long region_ = 0;
  std::vector<Rect> interval_;  // drawn between the two latest damage fetches
  bool haveInterval_ = false;
  std::optional<std::vector<Rect>> last_;
  Rect lastArea_;
};

}  // namespace tolvo::platform::x11
