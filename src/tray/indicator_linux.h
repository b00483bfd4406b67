// The icon as a StatusNotifier item (the desktop's panel shows it and its menu over D-Bus),
// through the AppIndicator library when the system has it. The library is loaded at run time, so
// a computer without it keeps the X11 tray icon. Used by the Linux Tray only, on its thread.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolvo::tray {

// A StatusNotifier watcher owns its name on the session bus and says a host shows its items.
// Only a bus the session already has is asked: none is started for the question.
bool statusNotifierHostPresent();

class Indicator {
 public:
  // nullptr when the library is missing, nobody would show the item, or its pictures have no
  // folder. `id` names the item to the panel (kept across runs, so keep it stable).
  static std::unique_ptr<Indicator> open(std::string_view id, std::string_view title);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Shows picture `id`, written once as a file the panel reads (`draw` makes it at a size);
  // false when it cannot be written, and the icon shown stays.
  bool setIcon(int id, const std::function<GdkPixbuf*(int size)>& draw);
  // The panel's tooltip: an item has a title where the X11 icon has a tooltip.
  void setTitle(const std::string& text);
  // Shown or taken out of the panel.
  void setActive(bool active);
  // The menu the panel shows, kept and referenced here; `aboutToShow` runs when the panel is
  // about to open it.
  void setMenu(GtkWidget* menu, std::function<void()> aboutToShow);

 private:
  Indicator() = default;
  static gboolean onAboutToShow(gpointer item, gpointer self);

  void* indicator_ = nullptr;  // AppIndicator*
  std::filesystem::path pictures_;
  std::function<void()> aboutToShow_;
  GObject* menuRoot_ = nullptr;  // the exported menu's root item, while we listen to it
  gulong aboutToShowHandler_ = 0;
};

}  // namespace tolvo::tray
