#include "platform/ui_gtk_linux.h"

#include <future>
#include <utility>

namespace tolvo::platform {
namespace {

constexpr const char* kCloseQuestion =
    "Al cerrar se desconectará al técnico.\n\n¿Deseas desconectarlo?";

// What a modal box reports when it goes, and whether it already did.
struct BoxState {
  std::function<void(int)> done;
  bool answered = false;
};

void onBoxResponse(GtkDialog* d, int response, gpointer data) {
  auto* st = static_cast<BoxState*>(data);
  if (!st->answered) {
    st->answered = true;
    if (st->done) st->done(response);
  }
  gtk_widget_destroy(GTK_WIDGET(d));
}

// A box taken away without an answer (its owner went) answers "no".
void onBoxDestroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<BoxState*>(data);
  if (!st->answered) {
    st->answered = true;
    if (st->done) st->done(GTK_RESPONSE_NONE);
  }
}

void freeBox(gpointer data, GClosure*) {
  delete static_cast<BoxState*>(data);
}

}  // namespace

std::unique_ptr<GtkUI> GtkUI::open(base::LoggerPtr log, GtkUIOptions opts) {
  auto t = gtk::GtkThread::start(opts.display);
  if (!t) return nullptr;
  return std::unique_ptr<GtkUI>(new GtkUI(std::move(log), std::move(opts), std::move(t)));
}

GtkUI::GtkUI(base::LoggerPtr log, GtkUIOptions opts, std::unique_ptr<gtk::GtkThread> thread)
    : log_(log ? std::move(log) : base::discardLogger()),
      opts_(std::move(opts)),
      gtk_(std::move(thread)) {}

GtkUI::~GtkUI() {
  // Whoever still waits on a box or the feedback window is let go: a box that goes unanswered
  // says "no".
  gtk_->call([this] {
    closeFeedback();
    while (!dialogs_.empty()) gtk_widget_destroy(dialogs_.back());
    destroyWindows();
  });
  tasks_.joinAll();
  gtk_.reset();
}

void GtkUI::run(const std::string& technician, UIEvents events) {
  gtk_->call([&] {
    if (s_.window) return;  // one session window at a time
    ev_ = std::move(events);
    tech_ = technician;
    {
      std::lock_guard lock(mu_);
      status_ = technician +
                " (Quesna) está conectado a este equipo\npara darte soporte de forma remota.";
      rec_ = false;
      lastFile_.clear();
      chatMsgs_.clear();
      shown_ = true;
    }
    createSession();
  });
}

void GtkUI::setStatus(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    status_ = text;
    if (auto rec = ui::recordingChange(text)) rec_ = *rec;
    if (!shown_) return;
  }
  gtk_->post([this] { repaint(); });
}

void GtkUI::fileSaved(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mu_);
    lastFile_ = path;
    if (!shown_) return;
  }
  gtk_->post([this] {
    if (s_.folder) gtk_widget_show(s_.folder);
  });
}

void GtkUI::chat(const std::string& from, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    chatMsgs_.push_back({from, text, false, std::chrono::system_clock::now()});
    if (!shown_) return;
  }
  gtk_->post([this] {
    if (s_.window) openChat(true);
  });
}

bool GtkUI::ask(const std::string& text) {
  if (gtk_->onThread()) {
    log_->warn("pregunta desde la ventana misma: se responde que no");
    return false;
  }
  auto answer = std::make_shared<std::promise<bool>>();
  auto got = answer->get_future();
  gtk_->post([this, text, answer] {
    box(text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, s_.window ? GTK_WINDOW(s_.window) : nullptr,
        [answer](int r) { answer->set_value(r == GTK_RESPONSE_YES); });
  });
  return gtk_->waitFor(got) && got.get();
}

void GtkUI::message(const std::string& text) {
  if (gtk_->onThread()) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto got = closed->get_future();
  gtk_->post([this, text, closed] {
    box(text, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, nullptr, [closed](int) { closed->set_value(); });
  });
  (void)gtk_->waitFor(got);
}

void GtkUI::close() {
  {
    std::lock_guard lock(mu_);
    if (!shown_) return;
  }
  gtk_->post([this] { destroyWindows(); });
}

void GtkUI::feedback(const std::string& heading,
                     std::function<base::Status(const FeedbackForm&)> submit) {
  if (gtk_->onThread()) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto got = closed->get_future();
  gtk_->post([this, heading, submit = std::move(submit), closed]() mutable {
    openFeedback(heading, std::move(submit), [closed] { closed->set_value(); });
  });
  (void)gtk_->waitFor(got);
}

GtkUI::Session GtkUI::session() const {
  return s_;
}
GtkUI::ChatView GtkUI::chatView() const {
  return c_;
}
GtkWidget* GtkUI::dialog() const {
  return dialogs_.empty() ? nullptr : dialogs_.back();
}

void GtkUI::background(std::function<void()> f) {
  if (!f) return;
  if (!tasks_.spawn([f = std::move(f)](std::stop_token) { f(); })) {
    log_->warn("no se ha podido atender la ventana de la sesión");
  }
}

GtkWidget* GtkUI::box(const std::string& text, GtkMessageType type, GtkButtonsType buttons,
                      GtkWindow* owner, std::function<void(int)> done) {
  // The buttons in Spanish whatever the desktop's language, as every other text here.
  GtkWidget* d = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                        GTK_BUTTONS_NONE, "%s", text.c_str());
  if (buttons == GTK_BUTTONS_YES_NO) {
    gtk_dialog_add_buttons(GTK_DIALOG(d), "Sí", GTK_RESPONSE_YES, "No", GTK_RESPONSE_NO, nullptr);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "Aceptar", GTK_RESPONSE_OK);
  }
  gtk_window_set_title(GTK_WINDOW(d), gtk::kBrandTitle);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  // "No" is what Enter answers: a question is never accepted by accident.
  if (buttons == GTK_BUTTONS_YES_NO) {
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
    if (GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_NO)) {
      gtk_widget_grab_focus(no);
    }
  }
  auto* st = new BoxState{std::move(done), false};
  g_signal_connect_data(d, "response", G_CALLBACK(onBoxResponse), st, freeBox, GConnectFlags(0));
  g_signal_connect(d, "destroy", G_CALLBACK(onBoxDestroy), st);
  dialogs_.push_back(d);
  gtk::connect(
      d, "destroy",
      [](GtkWidget* w, gpointer self) {
        auto& list = static_cast<GtkUI*>(self)->dialogs_;
        std::erase(list, w);
      },
      this);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  return d;
}

void GtkUI::createSession() {
  using gtk::scale;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "tolvo");
  gtk_window_set_title(GTK_WINDOW(win), gtk::kBrandTitle);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);

  struct Btn {
    const char* text;
    int min;
  };
  const Btn left[] = {{"Chat", 72}, {"Abrir carpeta", 0}};
  const char* rightText = "Desconectar al técnico";
  std::vector<int> widths;
  for (const Btn& b : left) widths.push_back(gtk::btnWidth(b.text, gtk::BtnKind::Secondary, b.min));
  const int rightW = gtk::btnWidth(rightText, gtk::BtnKind::Danger, 0);
  const ui::SessionMetrics m = ui::sessionMetrics(gtk::screenDpi(), widths, rightW);
  btnTop_ = m.btnTop;

  // A layout of the size given: what its children ask for never resizes the window.
  GtkWidget* fixed = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(fixed, m.clientW, m.clientH);
  gtk_container_add(GTK_CONTAINER(win), fixed);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, m.clientW, m.clientH);
  gtk_layout_put(GTK_LAYOUT(fixed), area, 0, 0);
  gtk::connect(
      area, "draw",
      [](GtkWidget* w, cairo_t* cr, gpointer self) {
        static_cast<GtkUI*>(self)->drawHeader(cr, gtk_widget_get_allocated_width(w),
                                              gtk_widget_get_allocated_height(w));
        return FALSE;
      },
      this);

  // The status: its headline, and the rest below it in smaller type.
  const int hh = scale(52), x = scale(18), top = hh + scale(14);
  GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, scale(2));
  gtk_widget_set_size_request(text, m.clientW - 2 * x, -1);
  s_.headline = gtk_label_new("");
  s_.detail = gtk_label_new("");
  for (GtkWidget* l : {s_.headline, s_.detail}) {
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 1);  // wrap at the box's width, not the text's
    gtk_widget_set_size_request(l, m.clientW - 2 * x, -1);
    gtk_box_pack_start(GTK_BOX(text), l, FALSE, FALSE, 0);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(s_.headline), "headline");
  gtk_style_context_add_class(gtk_widget_get_style_context(s_.detail), "detail");
  gtk_label_set_ellipsize(GTK_LABEL(s_.detail), PANGO_ELLIPSIZE_END);
  gtk_label_set_lines(GTK_LABEL(s_.detail), 2);
  // The body area clips what does not fit (a very long name), so it never reaches the buttons.
  GtkWidget* body = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(body), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(body), GTK_SHADOW_NONE);
  gtk_widget_set_size_request(body, m.clientW - 2 * x, btnTop_ - scale(8) - top);
  gtk_style_context_add_class(gtk_widget_get_style_context(body), "body");
  gtk_container_add(GTK_CONTAINER(body), text);
  gtk_layout_put(GTK_LAYOUT(fixed), body, x, top);

  const int btnH = scale(36);
  s_.chat = gtk::button(left[0].text, gtk::BtnKind::Secondary, widths[0], btnH);
  s_.folder = gtk::button(left[1].text, gtk::BtnKind::Secondary, widths[1], btnH);
  s_.end = gtk::button(rightText, gtk::BtnKind::Danger, rightW, btnH);
  gtk_layout_put(GTK_LAYOUT(fixed), s_.chat, m.leftX[0], btnTop_);
  gtk_layout_put(GTK_LAYOUT(fixed), s_.folder, m.leftX[1], btnTop_);
  gtk_layout_put(GTK_LAYOUT(fixed), s_.end, m.rightX, btnTop_);
  // Hidden until a file has arrived, then for the rest of the session.
  gtk_widget_set_no_show_all(s_.folder, TRUE);

  auto clicked = [](GtkButton*, gpointer self) {
    auto* ui = static_cast<GtkUI*>(self);
    ui->background(ui->ev_.onEnd);
  };
  g_signal_connect(s_.end, "clicked", G_CALLBACK(+clicked), this);
  gtk::connect(
      s_.chat, "clicked",
      [](GtkButton*, gpointer self) { static_cast<GtkUI*>(self)->openChat(false); }, this);
  gtk::connect(
      s_.folder, "clicked",
      [](GtkButton*, gpointer self) {
        auto* ui = static_cast<GtkUI*>(self);
        std::filesystem::path file;
        {
          std::lock_guard lock(ui->mu_);
          file = ui->lastFile_;
        }
        if (file.empty() || !ui->ev_.onOpenFolder) return;
        ui->background([f = ui->ev_.onOpenFolder, file] { f(file); });
      },
      this);
  gtk::connect(
      win, "delete-event",
      [](GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkUI*>(self)->closeRequested();
        return gboolean(TRUE);  // the window goes only when the session ends
      },
      this);
  s_.window = win;
  repaint();

  // Above the work area's lower-right corner, 16 pixels in from both edges.
  const GdkRectangle work = gtk::workArea();
  gtk_window_move(GTK_WINDOW(win), work.x + work.width - scale(16) - m.clientW,
                  work.y + work.height - scale(16) - m.clientH);
  // Raised above everything but not given the keyboard: it appears while the technician may be
  // typing into another program, and those keys must not land here.
  gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
  gtk_widget_show_all(win);
  {
    std::lock_guard lock(mu_);
    if (!lastFile_.empty()) gtk_widget_show(s_.folder);
  }
  if (GdkWindow* g = gtk_widget_get_window(win)) gdk_window_raise(g);
}

void GtkUI::closeRequested() {
  box(kCloseQuestion, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, GTK_WINDOW(s_.window),
      [this](int r) {
        if (r == GTK_RESPONSE_YES) background(ev_.onEnd);
      });
}

void GtkUI::repaint() {
  if (!s_.window) return;
  std::string status;
  {
    std::lock_guard lock(mu_);
    status = status_;
  }
  const ui::StatusLines lines = ui::splitStatus(status);
  gtk_label_set_text(GTK_LABEL(s_.headline), lines.headline.c_str());
  gtk_label_set_text(GTK_LABEL(s_.detail), lines.detail.c_str());
  gtk_widget_set_visible(s_.detail, !lines.detail.empty());
  gtk_widget_queue_draw(s_.window);
}

void GtkUI::drawHeader(cairo_t* cr, int w, int h) {
  using gtk::scale;
  std::string status;
  bool rec;
  {
    std::lock_guard lock(mu_);
    status = status_;
    rec = rec_;
  }
  const int hh = scale(52);
  gtk::setColour(cr, gtk::kWindowBg);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  gtk::setColour(cr, gtk::kWhite);
  cairo_rectangle(cr, 0, 0, w, hh);
  cairo_fill(cr);
  gtk::setColour(cr, gtk::kLine);
  cairo_rectangle(cr, 0, hh - 1, w, 1);
  cairo_fill(cr);
  gtk::logoMark(cr, scale(18), (hh - scale(26)) / 2, scale(26));

  std::vector<std::string> pills;
  const ui::Pill st = ui::statusPill(status);
  const int right = w - scale(18);
  int leftmost = right - gtk::pill(cr, right, hh / 2, st);
  pills.push_back(st.label);
  if (rec) {
    const ui::Pill r = ui::recordingPill();
    const int rr = leftmost - scale(6);
    leftmost = rr - gtk::pill(cr, rr, hh / 2, r);
    pills.insert(pills.begin(), r.label);
  }
  s_.pills = std::move(pills);
  gtk::lineText(cr, "Quesna Remote Support", scale(54), leftmost - scale(6) - scale(4), 0, hh, 15,
                true, gtk::kText);
}

void GtkUI::destroyWindows() {
  if (c_.window) gtk_widget_destroy(c_.window);
  c_ = {};
  chatShown_ = 0;
  chatHint_ = false;
  if (s_.window) gtk_widget_destroy(s_.window);
  s_ = {};
  std::lock_guard lock(mu_);
  shown_ = false;
}

std::shared_ptr<UI> newGtkUI(base::LoggerPtr log) {
  return GtkUI::open(std::move(log));
}

}  // namespace tolvo::platform
