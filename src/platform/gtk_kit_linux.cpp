#include "platform/gtk_kit_linux.h"

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <gdk/gdkx.h>
// Last: Xlib's macros would rename what follows them.
#include <X11/Xlib.h>

namespace tolvo::platform::gtk {
namespace {

std::once_flag fontsOnce;
bool plexFaces = false;  // written once under fontsOnce

// The bundled fonts: beside the program (fonts/), where a package puts them, or in the source
// tree for a development build.
void loadFonts() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> dirs;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    dirs.push_back(exe.parent_path() / "fonts");
    dirs.push_back(exe.parent_path().parent_path() / "share" / "tolvo-nirvel" / "fonts");
  }
#ifdef TOLVO_FONT_DIR
  dirs.emplace_back(TOLVO_FONT_DIR);
#endif
  for (const fs::path& d : dirs) {
    const fs::path regular = d / "IBMPlexSans-Regular.ttf";
    const fs::path semibold = d / "IBMPlexSans-SemiBold.ttf";
    if (!fs::exists(regular, ec) || !fs::exists(semibold, ec)) continue;
    FcConfig* cfg = FcConfigGetCurrent();
    if (FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(regular.c_str())) &&
        FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(semibold.c_str()))) {
      plexFaces = true;
    }
    return;
  }
}

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

std::once_flag styleOnce;

// The one GtkThread with an open display (GTK is set up once per process).
std::atomic<GtkThread*> current{nullptr};

}  // namespace

std::unique_ptr<GtkThread> GtkThread::start(const std::string& display) {
  std::unique_ptr<GtkThread> t(new GtkThread());
  std::promise<bool> opened;
  auto ok = opened.get_future();
  t->loop_ = g_main_loop_new(nullptr, FALSE);
  t->thread_ = std::thread(&GtkThread::loop, t.get(), display, std::move(opened));
  if (!ok.get()) return nullptr;  // the thread has ended; the destructor joins it
  return t;
}

void GtkThread::loop(std::string display, std::promise<bool> opened) {
  std::call_once(fontsOnce, loadFonts);
  // The default main context is GTK's; this thread owns it for as long as it runs.
  GMainContext* ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx)) {
    opened.set_value(false);
    return;
  }
  // The windows are X11 windows: the helper runs on the X display it was started for. They
  // draw with cairo; without OpenGL no library holds on to the display at the process's exit.
  gdk_set_allowed_backends("x11");
  g_setenv("GDK_GL", "disable", FALSE);
  std::string prog = "tolvo-nirvel", opt = "--display";
  std::vector<char*> argv{prog.data()};
  if (!display.empty()) {
    argv.push_back(opt.data());
    argv.push_back(display.data());
  }
  argv.push_back(nullptr);
  int argc = int(argv.size()) - 1;
  char** args = argv.data();
  bool ok = gtk_init_check(&argc, &args);
  if (ok && gdk_display_get_default() == nullptr) ok = false;
  if (ok) {
    installStyle();
    // GTK ends the whole process when the X server goes; the helper has a session to finish.
    current = this;
    XSetIOErrorHandler(&GtkThread::onIOError);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), &GtkThread::onIOExit,
                           this);
  }
  opened.set_value(ok);
  if (ok) g_main_loop_run(loop_);
  // Work posted after the stop is run here, so nobody waits for it for ever. Without a display
  // there is nothing to run it on.
  while (!dead_ && g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_release(ctx);
}

// Xlib's report that the X server went away. The toolkit's own handler ends the process; this
// one lets Xlib go on to the exit handler below.
int GtkThread::onIOError(::_XDisplay*) {
  return 0;
}

// Instead of the process, only this thread's loop ends; the display stays dead and nothing of
// GTK runs again.
void GtkThread::onIOExit(::_XDisplay*, void* self) {
  auto* t = static_cast<GtkThread*>(self);
  t->dead_ = true;
  g_main_loop_quit(t->loop_);
}

GtkThread::~GtkThread() {
  if (current.load() == this) current = nullptr;
  if (dead_) {
    if (thread_.joinable()) thread_.join();
    return;  // the loop and what it held go with the process
  }
  if (thread_.joinable()) {
    post([loop = loop_] { g_main_loop_quit(loop); });
    g_main_loop_quit(loop_);
    thread_.join();
  }
  g_main_loop_unref(loop_);
}

void GtkThread::post(std::function<void()> fn) {
  if (dead_) return;
  // Always queued on the context, never run on the caller's thread (which the context's
  // invoke would do while no thread owns it), and in posting order.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runPosted, new std::function<void()>(std::move(fn)), freePosted);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

void setColour(cairo_t* cr, ui::Colour c) {
  cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                       (c & 0xFF) / 255.0);
}

std::string cssColour(ui::Colour c) {
  return fmt::format("#{:06X}", c & 0xFFFFFF);
}

int screenDpi() {
  GdkScreen* s = gdk_screen_get_default();
  const double r = s ? gdk_screen_get_resolution(s) : -1;
  return r > 0 ? std::max(96, int(std::lround(r))) : 96;
}

int scale(int v) {
  return ui::scaleForDpi(v, screenDpi());
}

std::string regularFace() {
  std::call_once(fontsOnce, loadFonts);
  return plexFaces ? "IBM Plex Sans" : "Sans";
}

std::string semiboldFace() {
  std::call_once(fontsOnce, loadFonts);
  return plexFaces ? "IBM Plex Sans SemiBold" : "Sans";
}

PangoFontDescription* uiFont(int size, bool semibold) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, (semibold ? semiboldFace() : regularFace()).c_str());
  pango_font_description_set_weight(d, semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(d, scale(size) * PANGO_SCALE);
  return d;
}

int textWidth(std::string_view text, int size, bool semibold) {
  if (text.empty()) return 0;
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* ctx = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(ctx);
  PangoFontDescription* d = uiFont(size, semibold);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text.data(), int(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  pango_font_description_free(d);
  g_object_unref(layout);
  g_object_unref(ctx);
  return w;
}

void installStyle() {
  std::call_once(styleOnce, [] {
    const std::string reg = regularFace(), semi = semiboldFace();
    const int r = scale(8);
    auto kind = [&](const char* cls, ui::Colour fill, ui::Colour hot, ui::Colour pressed,
                    ui::Colour outline, ui::Colour hotOutline, ui::Colour text, bool bold) {
      return fmt::format(
          "button.{0} {{ background-image: none; background-color: {1}; color: {6};"
          " border: 1px solid {4}; border-radius: {7}px; box-shadow: none; text-shadow: none;"
          " padding: 0; font-family: \"{8}\"; font-weight: {9}; font-size: {10}px; }}\n"
          "button.{0}:hover {{ background-color: {2}; border-color: {5}; }}\n"
          "button.{0}:active {{ background-color: {3}; border-color: {3}; }}\n"
          "button.{0}:disabled {{ background-color: #EEF3F9; border-color: #DCE3EC;"
          " color: #56697F; }}\n"
          "button.{0} label {{ color: inherit; }}\n",
          cls, cssColour(fill), cssColour(hot), cssColour(pressed), cssColour(outline),
          cssColour(hotOutline), cssColour(text), r, bold ? semi : reg, bold ? 600 : 400,
          scale(14));
    };
    std::string css;
    css += kind("secondary", 0xFFFFFF, 0xE3EBF5, 0xDCE3EC, 0xC6D0DC, 0x0B5CAD, 0x13233A, false);
    css += kind("primary", 0x0B5CAD, 0x0A4F96, 0x083F78, 0x0B5CAD, 0x0A4F96, 0xFFFFFF, true);
    css += kind("danger", 0xB42318, 0x9B1D14, 0x7F1810, 0xB42318, 0x9B1D14, 0xFFFFFF, true);
    css += fmt::format(
        "window.tolvo, window.tolvo > * {{ background-color: #F3F6FA; }}\n"
        ".tolvo label {{ color: #13233A; font-family: \"{0}\"; font-size: {2}px; }}\n"
        ".tolvo label.headline {{ font-family: \"{1}\"; font-weight: 600; }}\n"
        ".tolvo label.detail, .tolvo label.info {{ color: #2A3B52; font-size: {3}px; }}\n"
        ".tolvo label.info {{ font-size: {2}px; }}\n"
        ".tolvo label.heading {{ font-family: \"{1}\"; font-weight: 600; font-size: {4}px; }}\n"
        ".tolvo entry, .tolvo textview, .tolvo textview text {{ background-image: none;"
        " background-color: #FFFFFF; color: #13233A; border: none; box-shadow: none;"
        " outline: none; font-family: \"{0}\"; font-size: {2}px; min-height: 0; padding: 0; }}\n"
        ".tolvo entry:disabled, .tolvo textview:disabled text {{ background-color: #EEF3F9; }}\n"
        ".tolvo scrolledwindow {{ border: none; background-color: #FFFFFF; }}\n"
        ".tolvo scrolledwindow.body, .tolvo scrolledwindow.body viewport {{"
        " background-color: #F3F6FA; border: none; }}\n",
        reg, semi, scale(14), scale(13), scale(18));
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(p);
  });
}

int btnWidth(std::string_view text, BtnKind kind, int minWidth) {
  return std::max(textWidth(text, 14, kind != BtnKind::Secondary) + 2 * scale(16), scale(minWidth));
}

GtkWidget* button(std::string_view text, BtnKind kind, int w, int h) {
  GtkWidget* b = gtk_button_new_with_label(std::string(text).c_str());
  gtk_widget_set_size_request(b, w, h);
  gtk_widget_set_can_focus(b, TRUE);
  const char* cls = kind == BtnKind::Primary  ? "primary"
                    : kind == BtnKind::Danger ? "danger"
                                              : "secondary";
  gtk_style_context_add_class(gtk_widget_get_style_context(b), cls);
  // Never "_" as a mnemonic, as the Windows buttons never take "&".
  gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
  return b;
}

namespace {
void roundPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}
}  // namespace

void roundRect(cairo_t* cr, double x, double y, double w, double h, double r, ui::Colour fill,
               ui::Colour outline) {
  roundPath(cr, x + 0.5, y + 0.5, w - 1, h - 1, r);
  setColour(cr, fill);
  cairo_fill_preserve(cr);
  setColour(cr, outline);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void outlineRound(cairo_t* cr, double x, double y, double w, double h, double r, ui::Colour c) {
  roundPath(cr, x + 0.5, y + 0.5, w - 1, h - 1, r);
  setColour(cr, c);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void logoMark(cairo_t* cr, int x, int y, int s) {
  auto at = [s](double v) { return double(int(v * s / 26)); };
  roundRect(cr, x, y, s, s, s / 4, kBlue, kBlue);
  const double pen = std::max(1.0, 1.9 * s / 26);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, pen);
  roundPath(cr, x + at(6), y + at(7), at(20) - at(6), at(16.5) - at(7), at(1.5));
  cairo_stroke(cr);
  cairo_move_to(cr, x + at(13), y + at(16.5));
  cairo_line_to(cr, x + at(13), y + at(19.5));
  cairo_move_to(cr, x + at(9.5), y + at(19.5));
  cairo_line_to(cr, x + at(16.5), y + at(19.5));
  cairo_stroke(cr);
}

void lineText(cairo_t* cr, std::string_view text, int x, int right, int top, int bottom, int size,
              bool semibold, ui::Colour colour, bool centre) {
  if (right <= x) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* d = uiFont(size, semibold);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text.data(), int(text.size()));
  pango_layout_set_width(layout, (right - x) * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  if (centre) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  setColour(cr, colour);
  cairo_move_to(cr, x, top + (bottom - top - h) / 2);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(d);
  g_object_unref(layout);
}

int pill(cairo_t* cr, int right, int cy, const ui::Pill& p) {
  const int t = textWidth(p.label, 12, true);
  const int pad = scale(10), r = scale(3), h = scale(24), gap = scale(6);
  const int w = pad + 2 * r + gap + t + pad;
  const int left = right - w, top = cy - h / 2;
  roundRect(cr, left, top, w, h, h / 2.0, p.bg, p.bg);
  setColour(cr, p.text);
  cairo_arc(cr, left + pad + r + 0.5, cy + 0.5, r, 0, 2 * M_PI);
  cairo_fill(cr);
  lineText(cr, p.label, right - t - pad, right, top, top + h, 12, true, p.text);
  return w;
}

GdkRectangle workArea() {
  GdkRectangle r{0, 0, 1024, 768};
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d) m = gdk_display_get_monitor(d, 0);
  if (m) gdk_monitor_get_workarea(m, &r);
  return r;
}

}  // namespace tolvo::platform::gtk
