#include <memory>
#include <optional>

#include "setupui/enrol_form.h"
#include "setupui/gtk_linux.h"
#include "setupui/terminal_linux.h"

namespace tolvo::setupui {
namespace {

constexpr int kLeft = 24;
constexpr int kWidth = 436;

struct Installer {
  const InstallerDeps* deps = nullptr;
  std::string version;
  GtkWidget *win = nullptr, *email = nullptr, *pass = nullptr, *code = nullptr, *name = nullptr,
            *shared = nullptr, *status = nullptr, *btnInstall = nullptr;
  std::optional<agent::Config> cfg;
  EnrolAttempt attempt;
};

struct Ref {
  std::shared_ptr<Installer> in;
};

std::string entryText(GtkWidget* e) {
  return gtk_entry_get_text(GTK_ENTRY(e));
}

void setStatus(Installer& in, std::string_view text) {
  gtk_label_set_text(GTK_LABEL(in.status), std::string(text).c_str());
}

void submit(const std::shared_ptr<Installer>& in) {
  if (!gtk_widget_get_sensitive(in->btnInstall)) return;  // Enter while one is in flight
  EnrolForm form;
  form.email = entryText(in->email);
  form.password = entryText(in->pass);
  form.code = entryText(in->code);
  form.name = entryText(in->name);
  form.shared = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(in->shared));
  auto request = enrolRequest(form, in->deps->hostName, in->deps->osName, in->version);
  if (!request) {
    setStatus(*in, kFormIncomplete);
    return;
  }
  gtk_widget_set_sensitive(in->btnInstall, FALSE);
  setStatus(*in, kEnrolling);
  std::weak_ptr<Installer> weak = in;
  in->attempt.start(in->deps->enroll, std::move(*request), [weak] {
    gtk::post([weak] {
      auto in = weak.lock();
      if (!in || !in->win) return;
      base::Result<agent::Config> got = in->attempt.take();
      if (!got) {
        setStatus(*in, std::string(kEnrolFailed) + got.error().text());
        gtk_widget_set_sensitive(in->btnInstall, TRUE);
        return;
      }
      in->cfg = std::move(*got);
      gtk_widget_destroy(in->win);
    });
  });
}

GtkWidget* entry(bool hidden) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
  if (hidden) {
    gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_PASSWORD);
  }
  return e;
}

void build(Installer& in, const std::string& installDir, Ref* ref) {
  GtkWidget* f = nullptr;
  in.win = gtk::window(kInstallerTitle, 484, 481, &f);
  gtk::place(f, gtk::label(kInstallerHeading), kLeft, 16, kWidth, 26, "title");
  gtk::place(f, gtk::label(installerIntro(installDir)), kLeft, 46, kWidth, 40, "intro");
  gtk::place(f, gtk::label(kEmailLabel), kLeft, 92, kWidth, 20, nullptr);
  in.email = gtk::place(f, entry(false), kLeft, 114, kWidth, 26, "email");
  gtk::place(f, gtk::label(kPasswordLabel), kLeft, 150, kWidth, 20, nullptr);
  in.pass = gtk::place(f, entry(true), kLeft, 172, kWidth, 26, "password");
  gtk::place(f, gtk::label(kCodeLabel), kLeft, 208, kWidth, 20, nullptr);
  in.code = gtk::place(f, entry(false), kLeft, 230, kWidth, 26, "code");
  gtk_entry_set_max_length(GTK_ENTRY(in.code), kCodeMaxChars);
  gtk::place(f, gtk::label(kNameLabel), kLeft, 266, kWidth, 20, nullptr);
  in.name = gtk::place(f, entry(false), kLeft, 288, kWidth, 26, "name");
  gtk_entry_set_text(GTK_ENTRY(in.name), in.deps->hostName.c_str());
  in.shared = gtk::place(f, gtk_check_button_new_with_label(std::string(kSharedLabel).c_str()),
                         kLeft, 326, kWidth, 24, "shared");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(in.shared), TRUE);
  gtk::place(f, gtk::label(kSharedHint), 42, 352, 418, 36, "hint");
  in.status = gtk::place(f, gtk::label(""), kLeft, 394, kWidth, 40, "status");
  in.btnInstall =
      gtk::place(f, gtk_button_new_with_label("Instalar"), 228, 428, 116, 32, "install");
  GtkWidget* cancel =
      gtk::place(f, gtk_button_new_with_label("Cancelar"), 356, 428, 116, 32, "cancel");
  gtk_widget_set_can_default(in.btnInstall, TRUE);
  gtk_window_set_default(GTK_WINDOW(in.win), in.btnInstall);

  g_signal_connect(in.btnInstall, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer d) { submit(static_cast<Ref*>(d)->in); }),
                   ref);
  g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_widget_destroy), in.win);
  g_signal_connect(in.win, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) {
                     if (e->keyval != GDK_KEY_Escape) return gboolean(FALSE);
                     gtk_widget_destroy(w);
                     return gboolean(TRUE);
                   }),
                   nullptr);
  g_signal_connect(
      in.win, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Ref*>(d)->in->win = nullptr; }), ref);
}

}  // namespace

std::optional<agent::Config> runEnrolWindow(const std::string& version,
                                            const std::string& installDir,
                                            const InstallerDeps& deps) {
  if (!gtk::ready()) {
    auto io = openTerminal();
    if (!io) {
      std::fprintf(stderr, "%s\n",
                   "Para instalar Tolvo Nirvel hace falta una pantalla o un terminal.");
      return std::nullopt;
    }
    return enrolOnTerminal(*io, version, installDir, deps);
  }
  auto in = std::make_shared<Installer>();
  in->deps = &deps;
  in->version = version;
  Ref ref{in};
  build(*in, installDir, &ref);
  gtk_widget_grab_focus(in->email);
  GtkWidget* win = in->win;
  gtk::runUntilDestroyed(win);
  std::optional<agent::Config> cfg = std::move(in->cfg);
  ref.in.reset();
  // An enrolment still in flight is waited for here (the last reference goes), its outcome
  // dropped.
  in.reset();
  return cfg;
}

}  // namespace tolvo::setupui
