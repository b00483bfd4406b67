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

  // anyOrder: the picture may come as B, G, R, x (Image::bgrx), as the server keeps it.
  base::Result<Image> capture(const Rect& area, bool anyOrder = false);
  std::vector<Monitor> monitors();
  // The root window's size: the virtual desktop is (0, 0)-(w, h) on X.
  Rect desktop();

  bool usingShm() const { return shmOk_; }
  // Areas that differ between the two latest captures (a superset: what was drawn, and where
  // the cursor was and is); std::nullopt when not known.
  std::optional<std::vector<Rect>> lastChanges() const;
  // Whether anything was drawn, or the cursor moved or changed shape, since the latest
  // capture, without capturing; std::nullopt when that cannot be known (no XDamage).
  std::optional<bool> pending();

 private:
  struct ShmImage;
  base::Result<std::unique_ptr<ShmImage>> makeShm(int w, int h);
  // MIT-SHM into the reused segment; nullptr when shared memory cannot be used.
  base::Result<const XImage*> grabShm(const Rect& r);
  // Grabs `g` (desktop pixels, inside the latest area) into its place in the RGBA buffer.
  base::Status grabPart(const Rect& g);
  // Converts a w × h image into the picture at (x, y), in the order the picture holds.
  void convert(const XImage& img, int x, int y, int w, int h);
  // Draws the cursor image `ci` (fetched now when null); returns where (desktop pixels, empty
  // when not drawn).
  Rect drawCursor(const Rect& r, const XFixesCursorImage* ci = nullptr);
  // Moves what the server drew since the last fetch into dirty_.
  void fetchDamage();
  // Takes the damage and cursor events that have arrived.
  void readEvents();
  void addDirty(const Rect& r);
  // Where the cursor image goes on the desktop.
  static Rect cursorRect(const XFixesCursorImage& ci);

  Display* dpy_;
  CaptureOptions opt_;
  Window root_;
  Visual* visual_;
  int depth_;
  bool shmOk_ = false;
  bool fixes_ = false;
  bool randr15_ = false;
  std::unique_ptr<ShmImage> shm_;   // whole grabs; converted in place, it is the picture
  std::unique_ptr<ShmImage> part_;  // grabs of parts, made when first needed
  int w_ = 0;
  int h_ = 0;
  std::vector<std::uint8_t> rgba_;  // the picture when it is not converted in the segment
  std::uint8_t* pix_ = nullptr;     // the picture: in shm_ or rgba_
  bool bgrx_ = false;               // pix_ holds B, G, R, x (only ever in shm_)
  BgrxConverter conv_;

  // Change hints. With XDamage an unchanged area is grabbed only where the server drew,
  // which is what keeps a still or lightly changing screen cheap.
  Rect desk_;  // the root's size, followed through its ConfigureNotify events
  int damageEvent_ = -1;
  int cursorEvent_ = -1;
  bool damageSeen_ = false;  // a damage event came since the last fetch
  bool shapeSeen_ = false;   // the cursor's shape changed since it was last drawn
  unsigned long damage_ = 0;
  unsigned long region_ = 0;
  std::vector<Rect> dirty_;  // drawn since the latest capture (desktop pixels)
  std::vector<Rect> grabs_;  // scratch of one capture
  bool haveBase_ = false;    // pix_ holds a whole capture of lastArea_
  std::optional<std::vector<Rect>> last_;
  Rect lastArea_;
  Rect cursorAt_;                  // where the cursor was drawn into pix_
  unsigned long cursorSerial_ = 0;  // and which cursor it was
  int pointerX_ = -1;               // where the pointer was then
  int pointerY_ = -1;
};

}  // namespace tolvo::platform::x11
