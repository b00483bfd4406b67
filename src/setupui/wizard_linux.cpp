#include <memory>
#include <string>
#include <vector>

#include "setupui/gtk_linux.h"
#include "setupui/terminal_linux.h"
#include "setupui/wizard.h"
#include "setupui/wizard_state.h"

namespace tolvo::setupui {
namespace {

constexpr int kLeft = 24;
constexpr int kWidth = 476;

struct Window {
  explicit Window(const Page& p) : page(p), state(p) {}
  const Page& page;
  WizardState state;
  StepThread steps;
  WizardView shown;
  GtkWidget *win = nullptr, *heading = nullptr, *intro = nullptr, *progress = nullptr,
            *label = nullptr, *log = nullptr, *logBox = nullptr, *primary = nullptr,
            *cancel = nullptr;
  std::vector<GtkWidget*> options;
  // Set by the window's "destroy": news and timers that were already due in the loop's last
  // turn find it gone and do nothing.
  bool closed = false;
};

std::string unixLines(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

void apply(Window& w) {
  const WizardView& v = w.state.view();
  WizardView& s = w.shown;
  if (v.heading != s.heading) gtk_label_set_text(GTK_LABEL(w.heading), v.heading.c_str());
  if (v.intro != s.intro) gtk_label_set_text(GTK_LABEL(w.intro), v.intro.c_str());
  if (v.primary != s.primary) gtk_button_set_label(GTK_BUTTON(w.primary), v.primary.c_str());
  if (v.stepLabel != s.stepLabel) gtk_label_set_text(GTK_LABEL(w.label), v.stepLabel.c_str());
  if (v.log != s.log) {
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.log));
    gtk_text_buffer_set_text(buf, unixLines(v.log).c_str(), -1);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    gtk_text_buffer_place_cursor(buf, &end);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(w.log), gtk_text_buffer_get_insert(buf));
  }
  for (GtkWidget* o : w.options) gtk_widget_set_sensitive(o, v.optionsEnabled);
  const int max = v.progressMax;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.progress),
                                max > 0 ? double(v.progressPos) / max : (v.progressPos ? 1 : 0));
  if (v.progressError) {
    gtk_style_context_add_class(gtk_widget_get_style_context(w.progress), "failed");
  }
  for (GtkWidget* c : {w.progress, w.label, w.logBox}) gtk_widget_set_visible(c, v.progressShown);
  gtk_widget_set_visible(w.cancel, v.cancelShown);
  gtk_widget_set_sensitive(w.cancel, v.cancelEnabled);
  gtk_widget_set_sensitive(w.primary, v.primaryEnabled);
  if (v.primaryEnabled && !s.primaryEnabled) gtk_widget_grab_focus(w.primary);
  s = v;
}

void start(const std::shared_ptr<Window>& w);

void act(const std::shared_ptr<Window>& w, WizardState::Action a) {
  if (w->closed) return;
  switch (a) {
    case WizardState::Action::None:
      return;
    case WizardState::Action::Start:
      start(w);
      return;
    case WizardState::Action::Close:
      gtk_widget_destroy(w->win);
      return;
  }
}

void start(const std::shared_ptr<Window>& w) {
  std::vector<bool> values;
  for (GtkWidget* o : w->options) {
    values.push_back(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(o)));
  }
  std::vector<Step> steps = w->state.start(std::move(values));
  if (!w->state.running()) return;
  apply(*w);
  std::weak_ptr<Window> weak = w;
  w->steps.start(
      std::move(steps),
      [weak](std::size_t i) {
        gtk::post([weak, i] {
          if (auto w = weak.lock(); w && !w->closed) {
            w->state.stepStarted(i);
            apply(*w);
          }
        });
      },
      [weak] {
        gtk::post([weak] {
          auto w = weak.lock();
          if (!w || w->closed) return;
          const bool autoDone = w->state.finished(w->steps.stepIdx(), w->steps.failed());
          apply(*w);
          if (autoDone) {
            gtk::after(kAutoDoneMs, [weak] {
              if (auto w = weak.lock()) act(w, w->state.timer());
            });
          }
        });
      });
}

// Signal handlers get the window through this box, which the window owns.
struct Ref {
  std::shared_ptr<Window> w;
};

void build(const std::shared_ptr<Window>& w, Ref* ref) {
  const Page& p = w->page;
  GtkWidget* fixed = nullptr;
  w->win = gtk::window(p.Title, 524, 431, &fixed);
  w->heading = gtk::place(fixed, gtk::label(p.Heading), kLeft, 18, kWidth, 28, "heading");
  w->intro = gtk::place(fixed, gtk::label(p.Intro), kLeft, 52, kWidth, 40, "intro");
  int y = 98;
  if (!p.Dest.empty()) {
    gtk::place(fixed, gtk::label(kFolderLabel), kLeft, 98, kWidth, 20, "folder-label");
    GtkWidget* dest = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(dest), p.Dest.c_str());
    gtk_editable_set_editable(GTK_EDITABLE(dest), FALSE);
    gtk::place(fixed, dest, kLeft, 120, kWidth, 26, "folder");
    y = 156;
  }
  for (std::size_t i = 0; i < p.Options.size(); ++i) {
    GtkWidget* o = gtk_check_button_new_with_label(p.Options[i].Text.c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(o), p.Options[i].Checked);
    const std::string name = "option-" + std::to_string(i);
    gtk::place(fixed, o, kLeft, y, kWidth, 24, name.c_str());
    w->options.push_back(o);
    y += 28;
  }
  w->progress = gtk::place(fixed, gtk_progress_bar_new(), kLeft, y + 8, kWidth, 20, "progress");
  w->label = gtk::place(fixed, gtk::label(""), kLeft, y + 34, kWidth, 20, "step");
  w->log = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(w->log), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(w->log), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w->log), GTK_WRAP_WORD_CHAR);
  gtk_widget_set_name(w->log, "log");
  w->logBox = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w->logBox), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(w->logBox), w->log);
  gtk::place(fixed, w->logBox, kLeft, y + 60, kWidth, 300 - y, "log-box");
  for (GtkWidget* c : {w->progress, w->label, w->logBox}) gtk_widget_set_no_show_all(c, TRUE);
  gtk_widget_show(w->log);
  w->primary = gtk::place(fixed, gtk_button_new_with_label(w->state.view().primary.c_str()), 260,
                          378, 120, 32, "primary");
  w->cancel = gtk::place(fixed, gtk_button_new_with_label(std::string(kCancelButton).c_str()), 392,
                         378, 120, 32, "cancel");
  gtk_widget_set_can_default(w->primary, TRUE);
  gtk_window_set_default(GTK_WINDOW(w->win), w->primary);
  w->shown = w->state.view();

  g_signal_connect(w->primary, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                     auto w = static_cast<Ref*>(d)->w;
                     act(w, w->state.primary());
                   }),
                   ref);
  g_signal_connect(w->cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                     auto w = static_cast<Ref*>(d)->w;
                     act(w, w->state.cancel());
                   }),
                   ref);
  // The close button of the title bar and Alt+F4.
  g_signal_connect(w->win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) {
                     auto w = static_cast<Ref*>(d)->w;
                     act(w, w->state.cancel());
                     return gboolean(TRUE);
                   }),
                   ref);
  g_signal_connect(
      w->win, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Ref*>(d)->w->closed = true; }), ref);
  g_signal_connect(w->win, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) {
                     if (e->keyval != GDK_KEY_Escape) return gboolean(FALSE);
                     auto w = static_cast<Ref*>(d)->w;
                     act(w, w->state.cancel());
                     return gboolean(TRUE);
                   }),
                   ref);
}

}  // namespace

RunOutcome Run(const Page& page) {
  if (!gtk::ready()) return runOnTerminal(page);
  auto w = std::make_shared<Window>(page);
  Ref ref{w};
  build(w, &ref);
  gtk_widget_grab_focus(w->primary);
  if (page.Start)
    gtk::post([weak = std::weak_ptr<Window>(w)] {
      if (auto w = weak.lock(); w && !w->closed) start(w);
    });
  gtk::runUntilDestroyed(w->win);
  // The step thread has ended (the window cannot close while it runs); news still queued for
  // the window find it gone.
  RunOutcome out = w->state.outcome();
  ref.w.reset();
  return out;
}

}  // namespace tolvo::setupui
