// What the GTK windows of the installation share: starting GTK, handing work from other
// threads to the window's thread, the fixed layout and the look.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

namespace tolvo::setupui::gtk {

// Starts GTK once for the process; false when there is no display to open.
bool ready();

// Runs `f` on the thread that runs the GTK loop, soon. Callable from any thread.
void post(std::function<void()> f);
// Runs `f` once after `ms` milliseconds on the GTK loop's thread.
void after(int ms, std::function<void()> f);

// A top-level, fixed-size window whose content is laid out in pixels like the Win32 one: `w`
// and `h` are the content's size. Gives the window and sets *fixed to its layout.
GtkWidget* window(std::string_view title, int w, int h, GtkWidget** fixed);
// A child of `fixed` at x, y with that size (height -1: natural), named for the tests.
GtkWidget* place(GtkWidget* fixed, GtkWidget* child, int x, int y, int w, int h, const char* name);
// A left-aligned, wrapping label.
GtkWidget* label(std::string_view text);
// Runs a loop of its own until `window` is destroyed.
void runUntilDestroyed(GtkWidget* window);

}  // namespace tolvo::setupui::gtk
