// Drives the GTK windows of this package from inside their own loop, the way a person would:
// a script of waits and actions run every few milliseconds on the loop's thread, with widgets
// found by the names the windows give them. Tests run on a private Xvfb.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/xvfb_env_test.h"

namespace tolvo::setupui::testing {

// Points this process at the private X server (before GTK starts).
inline bool useXvfb() {
  static const bool ok = [] {
    auto& x = platform::testenv::Xvfb::get();
    if (!x.ok()) return false;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return true;
  }();
  return ok;
}

inline GtkWidget* toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = GTK_WIDGET(w);
  }
  g_list_free(all);
  return found;
}

inline GtkWidget* find(GtkWidget* root, const std::string& name) {
  if (!root) return nullptr;
  if (name == gtk_widget_get_name(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) found = find(GTK_WIDGET(l->data), name);
  g_list_free(kids);
  return found;
}

// The button of that label under `root` (dialog buttons have no names of ours).
inline GtkWidget* button(GtkWidget* root, const std::string& label) {
  if (!root) return nullptr;
  if (GTK_IS_BUTTON(root)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(root));
    if (l && label == l) return root;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) found = button(GTK_WIDGET(l->data), label);
  g_list_free(kids);
  return found;
}

// The text a widget shows: a label's, a button's, an entry's or a text view's.
inline std::string text(GtkWidget* w) {
  if (!w) return "<ninguno>";
  if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  if (GTK_IS_TEXT_VIEW(w)) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    char* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
    std::string out = t;
    g_free(t);
    return out;
  }
  return "<sin texto>";
}

inline void pressEscape(GtkWidget* window) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  e->key.keyval = GDK_KEY_Escape;
  e->key.send_event = TRUE;
  gtk_widget_event(window, e);
  gdk_event_free(e);
}

// The close button of the title bar (and Alt+F4): the window manager's delete request.
inline void askToClose(GtkWidget* window) {
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  e->any.send_event = TRUE;
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// A picture of the whole screen for a person to look at, when TOLVO_SHOTS names a folder.
inline void screenshot(const std::string& name) {
  const char* dir = std::getenv("TOLVO_SHOTS");
  if (!dir) return;
  // Lets the windows draw what they were last told.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
  gdk_display_sync(gdk_display_get_default());
  const std::string cmd = "import -display " + platform::testenv::Xvfb::get().display() +
                          " -window root '" + std::string(dir) + "/" + name + ".png'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// Waits and actions in order, polled on the GTK loop. A wait that does not hold within the
// limit fails the script, which then closes every window so that the test does not hang.
class Script {
 public:
  using Clock = std::chrono::steady_clock;

  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  // A script whose windows are gone before its end must not be polled any more.
  ~Script() {
    if (running_) g_source_remove(source_);
  }

  Script& wait(std::string what, std::function<bool()> cond) {
    items_.push_back({std::move(what), std::move(cond), {}});
    return *this;
  }
  Script& then(std::function<void()> act) {
    items_.push_back({{}, {}, std::move(act)});
    return *this;
  }
  // Starts polling; call before the window's loop runs.
  void start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    limit_ = limit;
    since_ = Clock::now();
    source_ = g_timeout_add(10, &Script::tick, this);
    running_ = true;
  }
  bool done() const { return next_ == items_.size(); }
  const std::string& failure() const { return failure_; }

 private:
  struct Item {
    std::string what;
    std::function<bool()> cond;
    std::function<void()> act;
  };
  static gboolean tick(gpointer self) {
    auto* s = static_cast<Script*>(self);
    while (s->next_ < s->items_.size()) {
      Item& it = s->items_[s->next_];
      if (it.cond) {
        if (!it.cond()) {
          if (Clock::now() - s->since_ > s->limit_) {
            s->failure_ = "no ha llegado: " + it.what;
            s->closeAll();
            s->running_ = false;
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        }
      } else {
        it.act();
      }
      ++s->next_;
      s->since_ = Clock::now();
    }
    s->running_ = false;
    return G_SOURCE_REMOVE;
  }
  void closeAll() {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(all);
  }

  std::vector<Item> items_;
  std::size_t next_ = 0;
  std::chrono::milliseconds limit_{};
  Clock::time_point since_;
  bool running_ = false;
  guint source_ = 0;
  std::string failure_;
};

}  // namespace tolvo::setupui::testing
