#include "tray/tray_linux.h"

#include <cmath>
#include <vector>

#include "base/text.h"
#include "tray/indicator_linux.h"

// GtkStatusIcon is the X11 system-tray icon GTK 3 offers; it is marked deprecated in favour of
// desktop-specific protocols, and is what works on every X11 tray without another library.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tolvo::tray {
namespace {

constexpr guint kBalloonMs = 10'000;

// g_signal_connect for a lambda without captures (the macro cannot take one with commas).
template <typename Fn>
gulong connect(gpointer instance, const char* signal, Fn fn, gpointer data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(+fn), data, nullptr,
                               GConnectFlags(0));
}

std::string cut(std::string_view text, std::size_t units) {
  return base::toUtf8(fieldText(text, units));
}

void roundPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void rgb(cairo_t* cr, std::uint32_t c) {
  cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                       (c & 0xFF) / 255.0);
}

// How deep this thread is in a menu action. An action may wait in a box of its own (a nested
// loop, where posted work still runs); the menu it came from is not rebuilt under it.
thread_local int runningActions = 0;

void attachItems(GtkWidget* menu, std::vector<Item>* items) {
  g_object_set_data_full(G_OBJECT(menu), "items", items,
                         [](gpointer p) { delete static_cast<std::vector<Item>*>(p); });
}

// Every item's action goes through the menu's own copy of the list, by position.
void onActivate(GtkMenuItem* mi, gpointer) {
  GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(mi));
  auto* items = static_cast<std::vector<Item>*>(g_object_get_data(G_OBJECT(menu), "items"));
  const long pos = long(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "position")));
  if (!items) return;
  const Item* it = chosenItem(*items, pos);
  if (!it) return;
  // The list may be replaced while the action runs; the action keeps itself alive.
  const std::function<void()> fn = it->Do;
  ++runningActions;
  fn();
  --runningActions;
}

// The entries of `items` appended to `menu`, their actions wired by position.
void fillMenu(GtkWidget* menu, const std::vector<Item>& items) {
  for (const MenuEntry& e : menuPlan(items)) {
    GtkWidget* mi;
    if (e.separator) {
      mi = gtk_separator_menu_item_new();
    } else {
      mi = e.checked ? gtk_check_menu_item_new_with_label(e.text.c_str())
                     : gtk_menu_item_new_with_label(e.text.c_str());
      if (e.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), TRUE);
      if (e.isDefault) {
        GtkWidget* l = gtk_bin_get_child(GTK_BIN(mi));
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", e.text.c_str());
        gtk_label_set_markup(GTK_LABEL(l), markup);
        g_free(markup);
      }
      gtk_widget_set_sensitive(mi, !e.grayed);
      g_object_set_data(G_OBJECT(mi), "position", GINT_TO_POINTER(e.position));
      g_signal_connect(mi, "activate", G_CALLBACK(onActivate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
}

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::New(std::string_view title, int iconId, MenuFn menu,
                                              std::function<void()> onDefault,
                                              const std::string& display) {
  gdk_set_allowed_backends("x11");
  std::string prog = "tolvo-nirvel", opt = "--display", disp = display;
  std::vector<char*> argv{prog.data()};
  if (!disp.empty()) {
    argv.push_back(opt.data());
    argv.push_back(disp.data());
  }
  argv.push_back(nullptr);
  int argc = int(argv.size()) - 1;
  char** args = argv.data();
  if (!gtk_init_check(&argc, &args)) {
    return base::fail(base::Error("no se puede abrir la pantalla para el icono"));
  }
  std::unique_ptr<Tray> t(new Tray());
  t->menu_ = std::move(menu);
  t->onDefault_ = std::move(onDefault);
  t->loop_ = g_main_loop_new(nullptr, FALSE);
  t->indicator_ = Indicator::open("tolvo-nirvel", title);
  if (t->indicator_) {
    t->indicatorMenu_ = gtk_menu_new();
    g_object_ref_sink(t->indicatorMenu_);
    t->refreshMenu();
    Tray* self = t.get();
    t->indicator_->setMenu(t->indicatorMenu_, [self] { self->refreshMenu(); });
    t->SetIcon(iconId);
    t->SetTooltip(title);
    return t;
  }
  t->icon_ = gtk_status_icon_new();
  t->SetIcon(iconId);
  t->SetTooltip(title);
  gtk_status_icon_set_title(t->icon_, std::string(title).c_str());
  connect(
      t->icon_, "activate",
      [](GtkStatusIcon*, gpointer self) { static_cast<Tray*>(self)->leftClick(); }, t.get());
  connect(
      t->icon_, "popup-menu",
      [](GtkStatusIcon*, guint, guint, gpointer self) { static_cast<Tray*>(self)->rightClick(); },
      t.get());
  gtk_status_icon_set_visible(t->icon_, TRUE);
  return t;
}

Tray::~Tray() {
  if (balloonTimer_) g_source_remove(balloonTimer_);
  if (balloon_) gtk_widget_destroy(balloon_);
  if (menuShown_) {
    gtk_widget_destroy(menuShown_);
    g_object_unref(menuShown_);
  }
  if (icon_) g_object_unref(icon_);
  indicator_.reset();
  if (indicatorMenu_) {
    gtk_widget_destroy(indicatorMenu_);
    g_object_unref(indicatorMenu_);
  }
  if (picture_) g_object_unref(picture_);
  // Work posted and not run is dropped with the icon; its source must not find us gone.
  {
    std::lock_guard l(mu_);
    queue_.clear();
  }
  while (g_source_remove_by_user_data(this)) {
  }
  if (loop_) g_main_loop_unref(loop_);
}

GdkPixbuf* Tray::iconPicture(int id, int size) {
  std::uint32_t dot;
  if (id == 2) {
    dot = 0;
  } else if (id == 12) {
    dot = 0x22C55E;
  } else if (id == 22) {
    dot = 0xDC2626;
  } else {
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  const double u = size / 26.0;
  rgb(cr, 0x0B5CAD);
  roundPath(cr, 0, 0, size, size, size / 4.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, std::max(1.0, 1.9 * u));
  roundPath(cr, 6 * u, 7 * u, 14 * u, 9.5 * u, 1.5 * u);
  cairo_stroke(cr);
  cairo_move_to(cr, 13 * u, 16.5 * u);
  cairo_line_to(cr, 13 * u, 19.5 * u);
  cairo_move_to(cr, 9.5 * u, 19.5 * u);
  cairo_line_to(cr, 16.5 * u, 19.5 * u);
  cairo_stroke(cr);
  if (dot) {
    const double r = size * 0.2;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, size - r - 0.5, size - r - 0.5, r + std::max(1.0, u), 0, 2 * M_PI);
    cairo_fill(cr);
    rgb(cr, dot);
    cairo_arc(cr, size - r - 0.5, size - r - 0.5, r, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(s, 0, 0, size, size);
  cairo_surface_destroy(s);
  return pb;
}

void Tray::SetIcon(int id) {
  if (id == iconId_ && picture_) return;
  GdkPixbuf* pb = iconPicture(id, 32);
  if (!pb) return;
  if (indicator_) {
    if (!indicator_->setIcon(id, [id](int size) { return iconPicture(id, size); })) {
      g_object_unref(pb);
      return;
    }
  } else {
    gtk_status_icon_set_from_pixbuf(icon_, pb);
  }
  if (picture_) g_object_unref(picture_);
  picture_ = pb;
  iconId_ = id;
}

void Tray::SetTooltip(std::string_view text) {
  const std::string t = cut(text, 128);
  if (t == tooltip_) return;
  tooltip_ = t;
  if (indicator_) {
    indicator_->setTitle(tooltip_);
  } else {
    gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
  }
}

void Tray::Balloon(std::string_view title, std::string_view text) {
  if (balloonTimer_) g_source_remove(std::exchange(balloonTimer_, 0));
  if (balloon_) gtk_widget_destroy(balloon_);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  GtkWidget* head = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<b>%s</b>", cut(title, 64).c_str());
  gtk_label_set_markup(GTK_LABEL(head), markup);
  g_free(markup);
  GtkWidget* body = gtk_label_new(cut(text, 256).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(body), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(body), 48);
  for (GtkWidget* l : {head, body}) {
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(w), box);
  gtk_widget_show_all(w);
  int bw = 0, bh = 0;
  gtk_window_get_size(GTK_WINDOW(w), &bw, &bh);
  GdkRectangle work{0, 0, 1024, 768};
  if (GdkDisplay* d = gdk_display_get_default()) {
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) gdk_monitor_get_workarea(m, &work);
  }
  gtk_window_move(GTK_WINDOW(w), work.x + work.width - bw - 16, work.y + work.height - bh - 16);
  balloon_ = w;
  connect(
      w, "destroy",
      [](GtkWidget* b, gpointer self) {
        auto* t = static_cast<Tray*>(self);
        if (t->balloon_ == b) t->balloon_ = nullptr;
      },
      this);
  balloonTimer_ = g_timeout_add(
      kBalloonMs,
      +[](gpointer self) {
        auto* t = static_cast<Tray*>(self);
        t->balloonTimer_ = 0;
        if (t->balloon_) gtk_widget_destroy(t->balloon_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::Remove() {
  if (indicator_) indicator_->setActive(false);
  if (icon_) gtk_status_icon_set_visible(icon_, FALSE);
}

void Tray::Post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(fn));
  if (drainPosted_) return;
  drainPosted_ = true;
  // Always through the loop, also from the icon's own thread, so the order is the posting order.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      +[](gpointer self) {
        static_cast<Tray*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

void Tray::drain() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard l(mu_);
    taken.swap(queue_);
    drainPosted_ = false;
  }
  for (auto& f : taken) f();
  // What was posted may have changed what the menu holds; the panel shows it as exported.
  refreshMenu();
}

void Tray::refreshMenu() {
  if (!indicator_ || runningActions > 0) return;
  auto* items = new std::vector<Item>(menu_ ? menu_() : std::vector<Item>{});
  std::vector<MenuEntry> plan = menuPlan(*items);
  if (plan != indicatorPlan_) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(indicatorMenu_));
    for (GList* k = kids; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
    g_list_free(kids);
    fillMenu(indicatorMenu_, *items);
    indicatorPlan_ = std::move(plan);
  }
  // The actions are the newest even when the entries look the same.
  attachItems(indicatorMenu_, items);
}

void Tray::Quit() {
  Post([this] {
    Remove();
    g_main_loop_quit(loop_);
  });
}

void Tray::Loop() {
  g_main_loop_run(loop_);
}

GtkWidget* Tray::buildMenu() {
  auto* items = new std::vector<Item>(menu_ ? menu_() : std::vector<Item>{});
  if (items->empty()) {
    delete items;
    return nullptr;
  }
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  attachItems(menu, items);
  fillMenu(menu, *items);
  return menu;
}

void Tray::popup() {
  GtkWidget* menu = buildMenu();
  if (!menu) return;
  if (menuShown_) {
    gtk_widget_destroy(menuShown_);
    g_object_unref(menuShown_);
  }
  menuShown_ = menu;
  if (!icon_) {
    // The panel opens the item's menu itself; this is only reached from code.
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    return;
  }
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon_, 3,
                 gtk_get_current_event_time());
}

void Tray::leftClick() {
  if (onDefault_) {
    onDefault_();
  } else {
    popup();
  }
}

void Tray::rightClick() {
  popup();
}

}  // namespace tolvo::tray
