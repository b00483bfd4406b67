#include <memory>

#include "setupui/dialog.h"
#include "setupui/gtk_linux.h"
#include "setupui/password_gtk.h"

namespace tolvo::setupui {
namespace {

struct PwWindow {
  const std::function<PasswordAnswer(std::string_view)>* enter = nullptr;
  const PasswordWindowOptions* opts = nullptr;
  GtkWidget *win = nullptr, *edit = nullptr, *status = nullptr, *ok = nullptr;
  bool accepted = false;
};

struct Ref {
  std::shared_ptr<PwWindow> w;
};

void check(const std::shared_ptr<PwWindow>& w) {
  if (!gtk_widget_get_sensitive(w->ok)) return;
  const PasswordAnswer a = (*w->enter)(gtk_entry_get_text(GTK_ENTRY(w->edit)));
  switch (a.kind) {
    case PasswordAnswer::Kind::Empty:
      gtk_label_set_text(GTK_LABEL(w->status), a.status.c_str());
      return;
    case PasswordAnswer::Kind::Accepted:
      w->accepted = true;
      gtk_widget_destroy(w->win);
      return;
    case PasswordAnswer::Kind::Wrong: {
      gtk_entry_set_text(GTK_ENTRY(w->edit), "");
      gtk_label_set_text(GTK_LABEL(w->status), a.status.c_str());
      gtk_widget_set_sensitive(w->ok, FALSE);
      gtk_widget_set_sensitive(w->edit, FALSE);
      const auto wait = w->opts->scaleWait(a.wait);
      gtk::after(int(wait.count()), [weak = std::weak_ptr<PwWindow>(w)] {
        auto w = weak.lock();
        if (!w || !w->win) return;
        gtk_widget_set_sensitive(w->ok, TRUE);
        gtk_widget_set_sensitive(w->edit, TRUE);
        gtk_widget_grab_focus(w->edit);
      });
      return;
    }
    case PasswordAnswer::Kind::TooMany:
      gtk_entry_set_text(GTK_ENTRY(w->edit), "");
      if (w->opts->errorBox) {
        w->opts->errorBox(a.status);
      } else {
        (void)MessageBox(a.status, 0x10);
      }
      if (w->win) gtk_widget_destroy(w->win);
      return;
  }
}

}  // namespace

bool askPassword(const std::function<PasswordAnswer(std::string_view password)>& enter,
                 const PasswordWindowOptions& opts) {
  if (!gtk::ready()) return false;
  auto w = std::make_shared<PwWindow>();
  w->enter = &enter;
  w->opts = &opts;
  Ref ref{w};
  GtkWidget* f = nullptr;
  w->win = gtk::window("Tolvo Nirvel · Quesna Remote Support", 444, 231, &f);
  gtk_window_set_keep_above(GTK_WINDOW(w->win), TRUE);
  gtk::place(f, gtk::label("Desinstalar Tolvo Nirvel"), 24, 16, 396, 26, "title");
  gtk::place(f,
             gtk::label("Para desinstalar el soporte remoto de Grupo Quesna de este equipo hace "
                        "falta la contraseña de desinstalación."),
             24, 46, 396, 40, "intro");
  gtk::place(f, gtk::label("Contraseña"), 24, 92, 396, 20, nullptr);
  w->edit = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(w->edit), FALSE);
  gtk_entry_set_max_length(GTK_ENTRY(w->edit), 128);
  gtk_entry_set_activates_default(GTK_ENTRY(w->edit), TRUE);
  gtk::place(f, w->edit, 24, 114, 396, 26, "password");
  w->status = gtk::place(f, gtk::label(""), 24, 146, 396, 36, "status");
  w->ok = gtk::place(f, gtk_button_new_with_label("Desinstalar"), 188, 186, 116, 32, "ok");
  GtkWidget* cancel =
      gtk::place(f, gtk_button_new_with_label("Cancelar"), 316, 186, 116, 32, "cancel");
  gtk_widget_set_can_default(w->ok, TRUE);
  gtk_window_set_default(GTK_WINDOW(w->win), w->ok);
  g_signal_connect(w->ok, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer d) { check(static_cast<Ref*>(d)->w); }),
                   &ref);
  g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_widget_destroy), w->win);
  g_signal_connect(w->win, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* win, GdkEventKey* e, gpointer) {
                     if (e->keyval != GDK_KEY_Escape) return gboolean(FALSE);
                     gtk_widget_destroy(win);
                     return gboolean(TRUE);
                   }),
                   nullptr);
  g_signal_connect(
      w->win, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Ref*>(d)->w->win = nullptr; }), &ref);
  gtk_widget_grab_focus(w->edit);
  gtk::runUntilDestroyed(w->win);
  return w->accepted;
}

}  // namespace tolvo::setupui
