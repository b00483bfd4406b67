#include "setupui/gtk_linux.h"

#include <memory>
#include <mutex>

namespace tolvo::setupui::gtk {
namespace {

// The system's sans face is wider than the one the Win32 windows use, so the sizes are a step
// smaller to keep the same lines in the same boxes.
constexpr const char* kCss = R"css(
window.tolvo { background-color: #F3F6FA; }
window.tolvo label, window.tolvo entry, window.tolvo button, window.tolvo checkbutton,
window.tolvo textview { font-size: 14px; }
window.tolvo textview text { padding: 2px 4px; }
#heading, #title { font-size: 20px; font-weight: 600; color: #13233A; }
#title { font-size: 18px; }
#intro { font-size: 13px; }
progressbar trough, progressbar progress { min-height: 18px; }
progressbar.failed progress { background-color: #B42318; background-image: none;
                              border-color: #B42318; }
)css";

gboolean runOnce(gpointer data) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  (*f)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = gtk_init_check(nullptr, nullptr);
    if (!ok) return;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  });
  return ok;
}

void post(std::function<void()> f) {
  g_idle_add(runOnce, new std::function<void()>(std::move(f)));
}

void after(int ms, std::function<void()> f) {
  g_timeout_add(guint(ms), runOnce, new std::function<void()>(std::move(f)));
}

GtkWidget* window(std::string_view title, int w, int h, GtkWidget** fixed) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), std::string(title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(win), "tolvo-nirvel");
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "tolvo");
  *fixed = gtk_fixed_new();
  gtk_widget_set_size_request(*fixed, w, h);
  gtk_container_add(GTK_CONTAINER(win), *fixed);
  return win;
}

GtkWidget* place(GtkWidget* fixed, GtkWidget* child, int x, int y, int w, int h, const char* name) {
  gtk_widget_set_size_request(child, w, h);
  if (name) gtk_widget_set_name(child, name);
  gtk_fixed_put(GTK_FIXED(fixed), child, x, y);
  return child;
}

GtkWidget* label(std::string_view text) {
  GtkWidget* l = gtk_label_new(std::string(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_yalign(GTK_LABEL(l), 0);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(l), 1);  // the size request gives the width
  return l;
}

void runUntilDestroyed(GtkWidget* window) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const gulong id = g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(loop);
  (void)id;
  g_main_loop_unref(loop);
}

}  // namespace tolvo::setupui::gtk
