// The feedback window shown after a session: name, company and comment, delivered on a
// background task through the engine's function. The caller waits until the window is gone.
#include <array>
#include <map>

#include "platform/ui_gtk_linux.h"

namespace tolvo::platform {

using gtk::scale;

// State of one feedback window, shared by its signal handlers, its timers and the delivery task.
// The handlers take it as a raw pointer, which holds good because the window's object data owns a
// reference; the task keeps a reference of its own, so it can end after the window is gone. Apart
// from `sendFn`, which the task calls, the fields are read and changed on the GTK thread.
struct GtkUI::FeedbackWin {
  GtkUI* ui = nullptr;
  std::function<base::Status(const FeedbackForm&)> sendFn;
  std::function<void()> closed;
  FeedbackView v;
  std::map<GtkWidget*, GdkRectangle> frames;  // the drawn frame of each input box
  GtkWidget* focus = nullptr;                 // the box that has the focus
  GtkWidget* area = nullptr;
  bool sending = false;
  bool done = false;
  bool gone = false;  // the window was destroyed; late deliveries are dropped
  guint idleTimer = 0, doneTimer = 0;

  // The Tab order, and the one place that defines it; the key handler finds the focused widget
  // here and steps to its neighbour.
  std::array<GtkWidget*, 5> cycle() const {
    return {v.name, v.company, v.comment, v.send, v.close};
  }
  void setInfo(const std::string& t) const { gtk_label_set_text(GTK_LABEL(v.info), t.c_str()); }
  // Switches the whole form, Close included, so during a delivery the Close button does not
  // respond either.
  void enableAll(bool on) const {
    for (GtkWidget* w : {v.name, v.company, v.comment, v.send, v.close}) {
      gtk_widget_set_sensitive(w, on);
    }
  }
  // The buffer hands back a newly allocated string, so it is copied and then released with g_free.
  // FALSE leaves hidden text out.
  std::string comment() const {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(v.comment));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
    std::string out(t);
    g_free(t);
    return out;
  }
};

namespace {

using Fb = std::shared_ptr<GtkUI::FeedbackWin>;

}  // namespace

// Destroying the window runs its "destroy" handler, which clears `fb_` and calls the caller's
// `closed`; nothing is left to reset here. Does nothing when no window is open.
void GtkUI::closeFeedback() {
  if (fb_ && fb_->v.window) gtk_widget_destroy(fb_->v.window);
}

// A copy of the widget pointers, all from the open window; a default view when there is none. The
// pointers are good only while that window exists.
GtkUI::FeedbackView GtkUI::feedbackView() const {
  return fb_ ? fb_->v : FeedbackView{};
}

// Builds the window and returns at once; the outcome comes later through signals. `closed` runs
// from the "destroy" handler, so Close, either timer and closeFeedback() all end the same way. It
// works on widgets directly and so belongs on the GTK thread.
void GtkUI::openFeedback(const std::string& heading,
                         std::function<base::Status(const FeedbackForm&)> submit,
                         std::function<void()> closed) {
  closeFeedback();  // one at a time
  auto f = std::make_shared<FeedbackWin>();
  f->ui = this;
  f->sendFn = std::move(submit);
  f->closed = std::move(closed);
  fb_ = f;

  // Layout is in unscaled units passed through scale(). At scale 1 the margin m is 24 and the
  // content width c is 500 - 48 = 452.
  const int W = scale(500), H = scale(492), m = scale(24), c = W - 2 * m;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  f->v.window = win;
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "tolvo");
  gtk_window_set_title(GTK_WINDOW(win), gtk::kBrandTitle);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  // The window holds the state for its life; the delivery task holds it beyond.
  g_object_set_data_full(G_OBJECT(win), "feedback", new Fb(f),
                         [](gpointer p) { delete static_cast<Fb*>(p); });

  // A layout of the size given: what its children ask for never resizes the window.
  GtkWidget* fixed = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(fixed, W, H);
  gtk_container_add(GTK_CONTAINER(win), fixed);
  // The drawing area covers the whole layout and is put in first, under the controls. It paints
  // the background, logo and box frames, as the inputs themselves have no frame that shows focus.
  f->area = gtk_drawing_area_new();
  gtk_widget_set_size_request(f->area, W, H);
  gtk_layout_put(GTK_LAYOUT(fixed), f->area, 0, 0);
  gtk::connect(
      f->area, "draw",
      [](GtkWidget*, cairo_t* cr, gpointer p) {
        auto* fw = static_cast<FeedbackWin*>(p);
        gtk::setColour(cr, gtk::kWindowBg);
        cairo_paint(cr);
        gtk::logoMark(cr, scale(24), scale(22), scale(28));
        // After a delivery the boxes are hidden, so their frames must go too.
        if (fw->done) return FALSE;
        const int r = scale(8);
        for (const auto& [box, fr] : fw->frames) {
          // The focused box gets a second outline one pixel inside the first, which makes its blue
          // border two pixels thick. While sending, the focus is ignored so that every box shows
          // the disabled fill.
          if (box == fw->focus && !fw->sending) {
            gtk::roundRect(cr, fr.x, fr.y, fr.width, fr.height, r, gtk::kWhite, gtk::kBlue);
            gtk::outlineRound(cr, fr.x + 1, fr.y + 1, fr.width - 2, fr.height - 2, r - 1,
                              gtk::kBlue);
          } else if (fw->sending) {
            gtk::roundRect(cr, fr.x, fr.y, fr.width, fr.height, r, gtk::kDisabledFill, gtk::kLine);
          } else {
            gtk::roundRect(cr, fr.x, fr.y, fr.width, fr.height, r, gtk::kWhite, gtk::kOutline);
          }
        }
        return FALSE;
      },
      f.get());

  // Places a wrapped, top-left aligned label. The one-character width cap keeps long text from
  // asking for a wide line, so the requested w decides where it wraps.
  auto label = [&](const std::string& text, int x, int y, int w, int h, const char* cls) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_yalign(GTK_LABEL(l), 0);
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
    gtk_widget_set_size_request(l, w, h);
    if (cls) gtk_style_context_add_class(gtk_widget_get_style_context(l), cls);
    gtk_layout_put(GTK_LAYOUT(fixed), l, x, y);
    return l;
  };
  f->v.heading = label(heading, m + scale(40), scale(20), c - scale(40), scale(30), "heading");
  f->v.info = label(
      "¿Quieres dejarnos un comentario sobre la atención recibida? Es opcional y lo leerá el "
      "equipo de soporte de Quesna.",
      m, scale(66), c, scale(44), "info");

  // Positions are unscaled and measured from the top of the window. `limit` is applied to the
  // one-line entries; the comment's "changed" handler captures nothing and carries its own 2000,
  // so the two numbers must be changed together.
  struct Field {
    const char* label;
    int labelY, frameY, frameH, limit;
    bool multi;
  };
  const Field fields[] = {
      {"Nombre y apellidos *", 116, 138, 38, 100, false},
      {"Empresa *", 186, 208, 38, 100, false},
      {"Comentario *", 256, 278, 128, 2000, true},
  };
  // Runs parallel to `fields`: entry i of the table fills slot i, so both must keep the same
  // order.
  GtkWidget** slots[] = {&f->v.name, &f->v.company, &f->v.comment};
  // Keeps `focus` on the box that has the keyboard. A focus-out clears it only if it still names
  // the same box, so the events of two boxes may come in either order. Returning FALSE lets GTK do
  // its own focus handling.
  auto focusChanged = [](GtkWidget* w, GdkEventFocus* ev, gpointer p) {
    auto* fw = static_cast<FeedbackWin*>(p);
    if (ev->in) {
      fw->focus = w;
    } else if (fw->focus == w) {
      fw->focus = nullptr;
    }
    gtk_widget_queue_draw(fw->area);
    return FALSE;
  };
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& fd = fields[i];
    f->v.labels.push_back(label(fd.label, m, scale(fd.labelY), c, scale(20), nullptr));
    const GdkRectangle frame{m, scale(fd.frameY), c, scale(fd.frameH)};
    GtkWidget* e;
    GtkWidget* placed;
    int y;
    if (fd.multi) {
      e = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(e), GTK_WRAP_WORD_CHAR);
      // Tab must leave the comment box, not put a tab character in the text.
      gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(e), FALSE);
      placed = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(placed), GTK_POLICY_NEVER,
                                     GTK_POLICY_AUTOMATIC);
      gtk_container_add(GTK_CONTAINER(placed), e);
      gtk_widget_set_size_request(placed, c - scale(16), frame.height - scale(16));
      y = frame.y + scale(8);
      // Longer comments are cut where the limit falls.
      gtk::connect(
          gtk_text_view_get_buffer(GTK_TEXT_VIEW(e)), "changed",
          [](GtkTextBuffer* b, gpointer) {
            // Counts characters, not bytes. The deletion emits "changed" again, and the nested
            // call stops here: with 2005 characters, 2000 to 2005 are deleted and the second call
            // sees exactly 2000.
            if (gtk_text_buffer_get_char_count(b) <= 2000) return;
            GtkTextIter s, end;
            gtk_text_buffer_get_iter_at_offset(b, &s, 2000);
            gtk_text_buffer_get_end_iter(b, &end);
            gtk_text_buffer_delete(b, &s, &end);
          },
          nullptr);
    } else {
      e = gtk_entry_new();
      gtk_entry_set_has_frame(GTK_ENTRY(e), FALSE);
      gtk_entry_set_max_length(GTK_ENTRY(e), fd.limit);
      const int eh = scale(22);
      gtk_widget_set_size_request(e, c - scale(16), eh);
      placed = e;
      // Centres the entry in its frame: at scale 1 the name box gives 138 + (38 - 22) / 2 = 146.
      y = frame.y + (frame.height - eh) / 2;
    }
    gtk_layout_put(GTK_LAYOUT(fixed), placed, m + scale(10), y);
    g_signal_connect(e, "focus-in-event", G_CALLBACK(+focusChanged), f.get());
    g_signal_connect(e, "focus-out-event", G_CALLBACK(+focusChanged), f.get());
    // Keyed by the widget that receives the focus events. For the comment that is the text view,
    // not the scrolled window around it, or the focus comparison in the draw handler would never
    // match.
    f->frames[e] = frame;
    *slots[i] = e;
  }

  // The buttons are laid out from the bottom right corner: at scale 1 their top is 492 - 24 - 38 =
  // 430, Close ends at the margin and Send sits 8 to its left.
  const int bh = scale(38), by = H - scale(24) - bh;
  const int cw = gtk::btnWidth("Cerrar", gtk::BtnKind::Secondary, 96);
  const int cx = W - m - cw;
  f->v.close = gtk::button("Cerrar", gtk::BtnKind::Secondary, cw, bh);
  gtk_layout_put(GTK_LAYOUT(fixed), f->v.close, cx, by);
  const int sw = gtk::btnWidth("Enviar comentario", gtk::BtnKind::Primary, 0);
  f->v.send = gtk::button("Enviar comentario", gtk::BtnKind::Primary, sw, bh);
  gtk_layout_put(GTK_LAYOUT(fixed), f->v.send, cx - scale(8) - sw, by);

  gtk::connect(
      f->v.close, "clicked",
      [](GtkButton*, gpointer p) { gtk_widget_destroy(static_cast<FeedbackWin*>(p)->v.window); },
      f.get());
  gtk::connect(
      f->v.send, "clicked",
      [](GtkButton*, gpointer p) {
        auto* fw = static_cast<FeedbackWin*>(p);
        if (fw->sending) return;
        const ui::FeedbackCheck chk =
            ui::checkFeedback(gtk_entry_get_text(GTK_ENTRY(fw->v.name)),
                              gtk_entry_get_text(GTK_ENTRY(fw->v.company)), fw->comment());
        // Nothing is sent while a field is empty; the first one found gets the focus and the form
        // stays editable.
        if (chk.firstEmpty) {
          fw->setInfo(ui::kFeedbackFillIn);
          GtkWidget* box = *chk.firstEmpty == ui::FeedbackField::Name      ? fw->v.name
                           : *chk.firstEmpty == ui::FeedbackField::Company ? fw->v.company
                                                                           : fw->v.comment;
          gtk_widget_grab_focus(box);
          return;
        }
        // Set before the task starts: it stops a second click from sending twice and makes the
        // draw handler show the boxes as disabled.
        fw->sending = true;
        gtk_widget_queue_draw(fw->area);
        fw->enableAll(false);
        fw->setInfo("Enviando…");
        FeedbackForm form{chk.name, chk.company, ui::lfOnly(chk.comment)};
        GtkUI* ui = fw->ui;
        // The task keeps the state alive; the result is looked at on this thread.
        Fb self = *static_cast<Fb*>(g_object_get_data(G_OBJECT(fw->v.window), "feedback"));
        // Runs off the GTK thread, so it touches no widget. It calls the engine's function,
        // reduces the result to a flag and a string, and posts those back.
        auto task = [ui, self, form = std::move(form)](std::stop_token) {
          base::Status st = self->sendFn ? self->sendFn(form) : base::Status{};
          std::string err = st ? std::string() : st.error().text();
          const bool ok = bool(st);
          ui->gtk_->post([self, ok, err] {
            // The window may have been closed or timed out while the delivery ran; its widget
            // pointers are then dead, so this test must come first.
            if (self->gone) return;
            FeedbackWin* w = self.get();
            if (ok) {
              w->done = true;
              gtk_widget_queue_draw(w->area);
              w->setInfo("¡Gracias! Hemos recibido tu comentario.");
              for (GtkWidget* c : {w->v.name, w->v.company, w->v.send}) {
                gtk_widget_hide(c);
              }
              // The text view sits in a scrolled window, and hiding only the view would leave the
              // scroller on screen.
              gtk_widget_hide(gtk_widget_get_parent(w->v.comment));
              for (GtkWidget* l : w->v.labels) gtk_widget_hide(l);
              // enableAll(false) had switched Close off; it is the one control left after a
              // delivery, so it comes back for those who don't wait for the timer.
              gtk_widget_set_sensitive(w->v.close, TRUE);
              w->doneTimer = g_timeout_add(
                  guint(w->ui->opts_.feedbackDone.count()),
                  +[](gpointer p) {
                    auto* fw = static_cast<FeedbackWin*>(p);
                    // Cleared before the destroy, because the "destroy" handler removes every
                    // timer whose id is still set, and this one already ends through its return
                    // value.
                    fw->doneTimer = 0;
                    gtk_widget_destroy(fw->v.window);
                    return G_SOURCE_REMOVE;
                  },
                  w);
            } else {
              w->sending = false;
              gtk_widget_queue_draw(w->area);
              w->setInfo("No se ha podido enviar el comentario (" + err +
                         "). Puedes intentarlo de nuevo.");
              w->enableAll(true);
            }
          });
        };
        // When no task starts, no result will ever be posted, so the form is reopened right here.
        if (!ui->tasks_.spawn(std::move(task))) {
          fw->sending = false;
          fw->setInfo(
              "No se ha podido enviar el comentario (no se ha podido iniciar el "
              "envío). Puedes intentarlo de nuevo.");
          fw->enableAll(true);
        }
      },
      f.get());

  // Tab, and Enter in a one-line box, move along name, company, comment, send and close.
  gtk::connect(
      win, "key-press-event",
      [](GtkWidget* w, GdkEventKey* ev, gpointer p) {
        auto* fw = static_cast<FeedbackWin*>(p);
        // Shift+Tab usually arrives as ISO_Left_Tab; a plain Tab with the Shift bit set is
        // accepted as well.
        const bool back = ev->keyval == GDK_KEY_ISO_Left_Tab ||
                          (ev->keyval == GDK_KEY_Tab && (ev->state & GDK_SHIFT_MASK));
        const bool tab = back || ev->keyval == GDK_KEY_Tab;
        GtkWidget* at = gtk_window_get_focus(GTK_WINDOW(w));
        const bool enter = ev->keyval == GDK_KEY_Return || ev->keyval == GDK_KEY_KP_Enter;
        const bool inLine = at == fw->v.name || at == fw->v.company;
        // Other keys keep their normal meaning, so Enter still breaks a line in the comment and
        // presses a focused button.
        if (!tab && !(enter && inLine)) return FALSE;
        const auto cycle = fw->cycle();
        for (std::size_t i = 0; i < cycle.size(); ++i) {
          if (!at || cycle[i] != at) continue;
          // Wraps at both ends: back from name is (0 + 5 - 1) % 5 = 4, close; forward from close
          // is (4 + 1) % 5 = 0, name.
          const std::size_t next =
              back ? (i + cycle.size() - 1) % cycle.size() : (i + 1) % cycle.size();
          gtk_widget_grab_focus(cycle[next]);
          // In C++ TRUE is a bool while FALSE is an int; the cast gives all the returns one type,
          // which the lambda's deduced return type needs.
          return gboolean(TRUE);
        }
        return FALSE;
      },
      f.get());
  gtk::connect(
      win, "destroy",
      [](GtkWidget*, gpointer p) {
        auto* fw = static_cast<FeedbackWin*>(p);
        fw->gone = true;
        // A timer left running would call back with a pointer to freed state.
        for (guint* t : {&fw->idleTimer, &fw->doneTimer}) {
          if (*t) g_source_remove(std::exchange(*t, 0));
        }
        if (fw->ui->fb_.get() == fw) fw->ui->fb_.reset();
        // Taken out of the state before the call, and called last, when `fb_` no longer points at
        // this window.
        if (auto done = std::move(fw->closed)) done();
      },
      f.get());

  // Counts from the opening; typing does not restart it.
  f->idleTimer = g_timeout_add(
      guint(opts_.feedbackIdle.count()),
      +[](gpointer p) {
        auto* fw = static_cast<FeedbackWin*>(p);
        fw->idleTimer = 0;
        gtk_widget_destroy(fw->v.window);
        return G_SOURCE_REMOVE;
      },
      f.get());
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  gtk_widget_grab_focus(f->v.name);
}

}  // namespace tolvo::platform
