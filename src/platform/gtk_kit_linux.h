// What the Linux windows share: the thread that owns GTK, the palette as CSS, and the cairo
// drawing of the header band, the logo mark and the pills.
//
// GTK wants every call on one thread. A GtkThread is that thread: it opens the display, runs the
// default main context until it is stopped, and takes work from other threads through post and
// call. GTK can be set up once per process, so only one GtkThread runs at a time.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/ui_rules.h"

struct _XDisplay;  // Xlib's display, kept out of this header

namespace tolvo::platform::gtk {

class GtkThread {
 public:
  // Starts the thread and opens `display` (empty: $DISPLAY). nullptr when it cannot be opened.
  static std::unique_ptr<GtkThread> start(const std::string& display = {});
  ~GtkThread();  // stops the loop and joins the thread
  GtkThread(const GtkThread&) = delete;
  GtkThread& operator=(const GtkThread&) = delete;

  // Runs `fn` on the GTK thread after what was posted before it. Any thread; dropped once the
  // loop has stopped.
  void post(std::function<void()> fn);
  // Runs `fn` on the GTK thread and waits for it; at once when called on that thread. Once the
  // display is gone, nothing runs and the result is a default one.
  template <typename F>
  auto call(F fn) -> decltype(fn()) {
    if (onThread()) return fn();
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    if (!waitFor(result)) {
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return R{};
      }
    }
    return result.get();
  }
  // Waits until `f` is ready; false when the display went away first.
  template <typename T>
  bool waitFor(std::future<T>& f) const {
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (dead_) return false;
    }
    return true;
  }
  bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The X server went away: the GTK thread is parked and never runs anything again.
  bool dead() const { return dead_; }

 private:
  GtkThread() = default;
  void loop(std::string display, std::promise<bool> opened);
  static int onIOError(::_XDisplay* d);
  static void onIOExit(::_XDisplay* d, void* self);

  GMainLoop* loop_ = nullptr;  // made before the thread starts, freed after it ends
  std::thread thread_;
  std::atomic<bool> dead_{false};
};

// Colours as cairo wants them.
void setColour(cairo_t* cr, ui::Colour c);
std::string cssColour(ui::Colour c);

// The dots per inch the windows are laid out for (never below 96) and a 96-DPI size at it.
int screenDpi();
int scale(int v);

// The face names: IBM Plex Sans once the bundled fonts are known to fontconfig, else the system's
// sans-serif. The fonts are registered once per process.
std::string regularFace();
std::string semiboldFace();
// A font description of `size` pixels.
PangoFontDescription* uiFont(int size, bool semibold);
int textWidth(std::string_view text, int size, bool semibold);

// The style sheet of the owner-drawn look: buttons by kind ("secondary", "primary", "danger"),
// entries, labels. Added to the screen once.
void installStyle();
enum class BtnKind { Secondary = 0, Primary = 1, Danger = 2 };
GtkWidget* button(std::string_view text, BtnKind kind, int w, int h);
int btnWidth(std::string_view text, BtnKind kind, int minWidth);

// Cairo drawing; sizes already scaled.
void roundRect(cairo_t* cr, double x, double y, double w, double h, double r, ui::Colour fill,
               ui::Colour outline);
void outlineRound(cairo_t* cr, double x, double y, double w, double h, double r, ui::Colour c);
void logoMark(cairo_t* cr, int x, int y, int s);
// Right-aligned pill centred on `cy`; returns its width.
int pill(cairo_t* cr, int right, int cy, const ui::Pill& p);
// One line of text in [x, right) centred on [top, bottom), cut with an ellipsis.
void lineText(cairo_t* cr, std::string_view text, int x, int right, int top, int bottom, int size,
              bool semibold, ui::Colour colour, bool centre = false);

// The work area of the primary monitor.
GdkRectangle workArea();

inline constexpr ui::Colour kWindowBg = 0xF3F6FA;
inline constexpr ui::Colour kWhite = 0xFFFFFF;
inline constexpr ui::Colour kLine = 0xDCE3EC;
inline constexpr ui::Colour kBlue = 0x0B5CAD;
inline constexpr ui::Colour kOutline = 0xC6D0DC;
inline constexpr ui::Colour kText = 0x13233A;
inline constexpr ui::Colour kDetail = 0x2A3B52;
inline constexpr ui::Colour kDisabledFill = 0xEEF3F9;
inline constexpr ui::Colour kMuted = 0x56697F;
inline constexpr const char* kBrandTitle = "Tolvo · Quesna Remote Support";

}  // namespace tolvo::platform::gtk

namespace tolvo::platform::gtk {
// g_signal_connect for a lambda without captures (the macro cannot take one with commas).
template <typename Fn>
gulong connect(gpointer instance, const char* signal, Fn fn, gpointer data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(+fn), data, nullptr,
                               GConnectFlags(0));
}
}  // namespace tolvo::platform::gtk
