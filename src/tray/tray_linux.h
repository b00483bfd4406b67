// The notification-area icon on a Linux desktop, with its context menu, short notices and a
// thread-safe way to run work on the icon's thread. Like the Windows icon it knows nothing of the
// service. Where the desktop's panel shows StatusNotifier items (and the AppIndicator library is
// installed) the icon is one of those; otherwise it is an X11 system tray icon through GTK 3.
//
// Everything runs on the thread that called New and then runs Loop (GTK's thread for this
// process); other threads reach the icon only through Post (and Quit, which posts).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tray/menu.h"

namespace tolvo::tray {

class Indicator;

using MenuFn = std::function<std::vector<Item>()>;

class Tray {
 public:
  // Opens the display (empty: $DISPLAY) and shows the icon (`iconId`, see iconPicture) with
  // `title` as its tooltip. A left click runs `onDefault`, or opens the menu when there is none.
  // Fails when the display cannot be opened.
  static base::Result<std::unique_ptr<Tray>> New(std::string_view title, int iconId, MenuFn menu,
                                                 std::function<void()> onDefault,
                                                 const std::string& display = {});
  ~Tray();  // on the icon's thread
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The picture of icon `id` at size x size: the product mark (2), with a green dot (12) or a
  // red one (22). nullptr for any other id. The caller owns it.
  static GdkPixbuf* iconPicture(int id, int size);

  // Nothing when `id` is the one shown or has no picture; the picture it replaces is released,
  // so one is held at a time.
  void SetIcon(int id);
  // Nothing when unchanged. Shown cut to 127 UTF-16 units, as on Windows.
  void SetTooltip(std::string_view text);
  // A short notice near the lower-right corner; title cut to 63 units, text to 255.
  void Balloon(std::string_view title, std::string_view text);
  void Remove();
  // Runs `fn` on the icon's thread, after everything posted before it. Any thread.
  void Post(std::function<void()> fn);
  // Removes the icon and ends Loop (posted, so any thread).
  void Quit();
  void Loop();

  // What a click on the icon opens, for the tests: the menu built as it would show now, its
  // entries' actions wired. The caller owns (sinks) it.
  GtkWidget* buildMenu();
  // The left click and the right click, as the icon receives them.
  void leftClick();
  void rightClick();
  int iconId() const { return iconId_; }
  GdkPixbuf* iconHandle() const { return picture_; }
  const std::string& tooltip() const { return tooltip_; }
  GtkWidget* balloon() const { return balloon_; }
  // The menu opened last (by a click), null before.
  GtkWidget* openedMenu() const { return menuShown_; }
  // The icon is a StatusNotifier item, not an X11 tray icon.
  bool indicator() const { return indicator_ != nullptr; }

 private:
  Tray() = default;
  void drain();
  void popup();
  // The item's menu brought up to date with what menu_ gives now.
  void refreshMenu();

  std::unique_ptr<Indicator> indicator_;  // or else icon_
  GtkWidget* indicatorMenu_ = nullptr;    // the one menu the item exports
  std::vector<MenuEntry> indicatorPlan_;  // what it shows
  GtkStatusIcon* icon_ = nullptr;
  GdkPixbuf* picture_ = nullptr;  // the one picture held
  int iconId_ = 0;
  std::string tooltip_;
  MenuFn menu_;
  std::function<void()> onDefault_;
  GtkWidget* balloon_ = nullptr;
  guint balloonTimer_ = 0;
  GtkWidget* menuShown_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<Item> items_;  // what the open menu's entries run

  std::mutex mu_;
  std::vector<std::function<void()>> queue_;  // guarded by mu_
  bool drainPosted_ = false;                  // guarded by mu_
};

}  // namespace tolvo::tray
