// The chat window of the session window: made on first use, hidden rather than closed, and
// destroyed with the session window.
#include "base/text.h"
#include "platform/ui_gtk_linux.h"

namespace tolvo::platform {
namespace {

constexpr const char* kHint =
    "Aquí verás los mensajes del técnico. Para escribirle, usa la casilla de abajo y pulsa "
    "Intro.";

struct ChatGeometry {
  int w = 0, h = 0;
  GdkRectangle box{};  // the input frame
  bool focus = false;
};

void makeTag(GtkTextBuffer* b, const char* name, int size, bool semibold, ui::Colour c) {
  const std::string colour = gtk::cssColour(c);
  gtk_text_buffer_create_tag(
      b, name, "family", (semibold ? gtk::semiboldFace() : gtk::regularFace()).c_str(), "weight",
      semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL, "size-points",
      double(gtk::scale(size)) * 72.0 / 96.0, "foreground", colour.c_str(), nullptr);
}

void append(GtkTextBuffer* b, std::string_view text, const char* tag) {
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(b, &end);
  gtk_text_buffer_insert_with_tags_by_name(b, &end, text.data(), int(text.size()), tag, nullptr);
}

void centre(GtkWindow* w) {
  const GdkRectangle work = gtk::workArea();
  int cw = 0, ch = 0;
  gtk_window_get_size(w, &cw, &ch);
  gtk_window_move(w, work.x + (work.width - cw) / 2, work.y + (work.height - ch) / 2);
}

}  // namespace

bool GtkUI::createChat() {
  using gtk::scale;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) {
    log_->warn("no se ha podido crear la ventana del chat");
    return false;
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "tolvo");
  const std::string title = "Chat con " + tech_ + " (Quesna)";
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);

  auto* geo = new ChatGeometry;
  g_object_set_data_full(G_OBJECT(win), "geometry", geo,
                         [](gpointer p) { delete static_cast<ChatGeometry*>(p); });
  const int W = scale(520), H = scale(480);
  const int m = scale(16), r = scale(42), gap = scale(8);
  const int bw = gtk::btnWidth("Enviar", gtk::BtnKind::Primary, 104);
  geo->w = W;
  geo->h = H;
  geo->box = {m, H - m - r, W - m - bw - gap - m, r};

  // A layout of the size given: what its children ask for never resizes the window.
  GtkWidget* fixed = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(fixed, W, H);
  gtk_container_add(GTK_CONTAINER(win), fixed);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, W, H);
  gtk_layout_put(GTK_LAYOUT(fixed), area, 0, 0);
  gtk::connect(
      area, "draw",
      [](GtkWidget*, cairo_t* cr, gpointer self) {
        auto* ui = static_cast<GtkUI*>(self);
        if (!ui->c_.window) return FALSE;
        auto* g =
            static_cast<ChatGeometry*>(g_object_get_data(G_OBJECT(ui->c_.window), "geometry"));
        const int w = g->w, h = g->h, hh = scale(64);
        gtk::setColour(cr, gtk::kWindowBg);
        cairo_paint(cr);
        gtk::setColour(cr, gtk::kWhite);
        cairo_rectangle(cr, 0, 0, w, hh);
        cairo_fill(cr);
        gtk::setColour(cr, gtk::kLine);
        cairo_rectangle(cr, 0, hh - 1, w, 1);
        cairo_fill(cr);
        const int d = scale(36), ax = scale(16), ay = (hh - d) / 2, rr = d / 2;
        gtk::setColour(cr, gtk::kBlue);
        cairo_arc(cr, ax + rr, ay + rr, rr, 0, 2 * G_PI);
        cairo_fill(cr);
        gtk::lineText(cr, ui::initials(ui->tech_), ax, ax + d, ay, ay + d, 14, true, gtk::kWhite,
                      true);
        const int tx = ax + d + scale(12), right = w - scale(16), mid = ay + rr;
        gtk::lineText(cr, ui->tech_, tx, right, ay - 1, mid + 1, 15, true, gtk::kText);
        gtk::lineText(cr, "Técnico de soporte de Quesna", tx, right, mid + 1, ay + d + 2, 13, false,
                      gtk::kMuted);
        const int m = scale(16);
        gtk::roundRect(cr, m, hh + m, w - 2 * m, h - m - scale(42) - scale(12) - hh - m, scale(10),
                       gtk::kWhite, gtk::kLine);
        const GdkRectangle& b = g->box;
        gtk::roundRect(cr, b.x, b.y, b.width, b.height, scale(8), gtk::kWhite,
                       g->focus ? gtk::kBlue : gtk::kOutline);
        if (g->focus) {
          gtk::outlineRound(cr, b.x + 1, b.y + 1, b.width - 2, b.height - 2, scale(8) - 1,
                            gtk::kBlue);
        }
        return FALSE;
      },
      this);

  // The conversation, inside the white card.
  const int lx = m + scale(6), ly = m + scale(64) + scale(6);
  const int lw = W - 2 * m - scale(12);
  const int lh = geo->box.y - scale(12) - scale(6) - ly;
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scroll, lw, lh);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), scale(8));
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), scale(8));
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), scale(4));
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), scale(4));
  gtk_widget_set_can_focus(view, FALSE);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_layout_put(GTK_LAYOUT(fixed), scroll, lx, ly);
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  makeTag(buf, "spacer", 7, false, gtk::kText);
  makeTag(buf, "mine", 13, true, gtk::kDetail);
  makeTag(buf, "theirs", 13, true, gtk::kBlue);
  makeTag(buf, "time", 12, false, gtk::kMuted);
  makeTag(buf, "text", 14, false, gtk::kText);
  makeTag(buf, "hint", 13, false, gtk::kMuted);

  GtkWidget* input = gtk_entry_new();
  gtk_entry_set_has_frame(GTK_ENTRY(input), FALSE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(input), "Escribe un mensaje…");
  const int ih = scale(22);
  gtk_widget_set_size_request(input, geo->box.width - scale(24), ih);
  gtk_layout_put(GTK_LAYOUT(fixed), input, geo->box.x + scale(12), geo->box.y + (r - ih) / 2);
  gtk::connect(
      input, "activate", [](GtkEntry*, gpointer self) { static_cast<GtkUI*>(self)->sendChat(); },
      this);
  auto focusChanged = [](GtkWidget* w, GdkEventFocus* ev, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(w);
    auto* g = static_cast<ChatGeometry*>(g_object_get_data(G_OBJECT(top), "geometry"));
    if (g) g->focus = ev->in != 0;
    gtk_widget_queue_draw(top);
    return FALSE;
  };
  g_signal_connect(input, "focus-in-event", G_CALLBACK(+focusChanged), nullptr);
  g_signal_connect(input, "focus-out-event", G_CALLBACK(+focusChanged), nullptr);

  GtkWidget* send = gtk::button("Enviar", gtk::BtnKind::Primary, bw, r);
  gtk_layout_put(GTK_LAYOUT(fixed), send, W - m - bw, geo->box.y);
  gtk::connect(
      send, "clicked",
      [](GtkButton*, gpointer self) {
        auto* ui = static_cast<GtkUI*>(self);
        ui->sendChat();
        if (ui->c_.input) gtk_widget_grab_focus(ui->c_.input);
      },
      this);
  // Hidden, never destroyed by the user: the conversation stays for the next opening.
  g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  gtk::connect(
      win, "focus-in-event",
      [](GtkWidget* w, GdkEvent*, gpointer) {
        gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
        return FALSE;
      },
      nullptr);

  c_.window = win;
  c_.input = input;
  c_.send = send;
  c_.log = buf;
  chatShown_ = 0;
  chatHint_ = false;
  gtk_widget_show_all(fixed);
  return true;
}

void GtkUI::openChat(bool attention) {
  if (!c_.window && !createChat()) return;
  if (!gtk_widget_get_visible(c_.window)) centre(GTK_WINDOW(c_.window));
  gtk_widget_show(c_.window);
  showChatText();
  gtk_window_present(GTK_WINDOW(c_.window));
  gtk_widget_grab_focus(c_.input);
  c_.attention = attention;
  if (attention) {
    gtk_window_set_urgency_hint(GTK_WINDOW(c_.window), TRUE);
    if (GdkWindow* w = gtk_widget_get_window(c_.window)) gdk_window_beep(w);
  }
}

void GtkUI::sendChat() {
  if (!c_.input) return;
  const std::string text(base::trimSpace(gtk_entry_get_text(GTK_ENTRY(c_.input))));
  if (text.empty()) return;  // the box keeps what was typed
  gtk_entry_set_text(GTK_ENTRY(c_.input), "");
  {
    std::lock_guard lock(mu_);
    chatMsgs_.push_back({"Tú", text, true, std::chrono::system_clock::now()});
  }
  showChatText();
  // In the order typed, however long the engine takes over one line.
  if (ev_.onChat && !outbox_.send(text, ev_.onChat, tasks_)) {
    log_->warn("no se ha podido atender la ventana de la sesión");
  }
}

void GtkUI::showChatText() {
  if (!c_.log) return;
  std::vector<ui::ChatMsg> msgs;
  std::size_t from;
  {
    std::lock_guard lock(mu_);
    msgs = chatMsgs_;
    from = chatShown_;
    chatShown_ = msgs.size();
  }
  if (msgs.empty()) {
    if (chatHint_) return;
    append(c_.log, kHint, "hint");
    chatHint_ = true;
    return;
  }
  if (chatHint_) {
    gtk_text_buffer_set_text(c_.log, "", 0);
    chatHint_ = false;
  }
  for (std::size_t i = from; i < msgs.size(); ++i) {
    const ui::ChatMsg& m = msgs[i];
    if (i > 0) append(c_.log, "\n", "spacer");
    append(c_.log, m.from, m.mine ? "mine" : "theirs");
    append(c_.log, "   " + ui::clockText(m.at) + "\n", "time");
    append(c_.log, m.text, "text");
  }
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(c_.log, &end);
  GtkTextMark* mark = gtk_text_buffer_create_mark(c_.log, nullptr, &end, FALSE);
  GtkWidget* top = c_.window;
  GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(top));
  GList* kids = gtk_container_get_children(GTK_CONTAINER(fixed));
  for (GList* k = kids; k; k = k->next) {
    if (GTK_IS_SCROLLED_WINDOW(k->data)) {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(k->data));
      gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(view), mark, 0, FALSE, 0, 1);
    }
  }
  g_list_free(kids);
  gtk_text_buffer_delete_mark(c_.log, mark);
}

}  // namespace tolvo::platform
