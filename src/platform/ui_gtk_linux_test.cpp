// The Linux session, chat and feedback windows on a private Xvfb: what the user sees (labels,
// pills, pixels read back from the X server) and what pressing each button does.
#include <gtest/gtest.h>
// gtest before X11, whose macros (None, Bool) would break it.
#include "platform/ui_gtk_linux.h"
#include "platform/x11_include.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/xvfb_env_test.h"

namespace tolvo::platform {
namespace {

using namespace std::chrono_literals;

// 0xRRGGBB of the screen at (x, y), read from the X server as the technician's capture would.
std::uint32_t screenPixel(const std::string& display, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0xFFFFFFFFu;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  std::uint32_t v = img ? std::uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF : 0xFFFFFFFFu;
  if (img) XDestroyImage(img);
  XCloseDisplay(d);
  return v;
}

// With TOLVO_SCREENS_DIR set, a picture of the whole screen is kept there under `name`, for the
// documentation's screenshots.
void keepScreen(const std::string& display, const std::string& name) {
  const char* dir = std::getenv("TOLVO_SCREENS_DIR");
  if (!dir || !*dir) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last paint is on screen
  const std::string cmd =
      "import -display " + display + " -window root '" + dir + "/" + name + ".png'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string labelText(GtkWidget* l) {
  return gtk_label_get_text(GTK_LABEL(l));
}

std::string bufferText(GtkTextBuffer* b) {
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  std::string out(t);
  g_free(t);
  return out;
}

// Where a window is on the screen, frame included.
GdkRectangle frameOf(GtkWidget* w) {
  GdkRectangle r{};
  if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_get_frame_extents(g, &r);
  return r;
}

class GtkUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& x = testenv::Xvfb::get();
    if (!x.ok()) GTEST_SKIP() << "sin Xvfb";
    display_ = x.display();
    GtkUIOptions o;
    o.display = display_;
    o.feedbackIdle = 10min;
    o.feedbackDone = 300ms;
    opts_ = o;
  }
  void open() {
    ui_ = GtkUI::open(base::discardLogger(), opts_);
    ASSERT_TRUE(ui_);
  }
  void runSession(const std::string& tech = "Ana María López") {
    UIEvents ev;
    ev.onEnd = [this] { ++ends_; };
    ev.onOpenFolder = [this](const std::filesystem::path& p) {
      std::lock_guard l(mu_);
      opened_.push_back(p);
    };
    ev.onChat = [this](const std::string& t) {
      std::lock_guard l(mu_);
      chats_.push_back(t);
    };
    ui_->run(tech, std::move(ev));
  }
  GtkUI::Session session() {
    return ui_->onGtk([this] { return ui_->session(); });
  }
  // The open box answered with `response`; false when none came.
  bool answer(int response) {
    if (!eventually([&] { return ui_->onGtk([&] { return ui_->dialog() != nullptr; }); })) {
      return false;
    }
    ui_->onGtk([&] { gtk_dialog_response(GTK_DIALOG(ui_->dialog()), response); });
    return true;
  }
  std::vector<std::string> pills() {
    return ui_->onGtk([this] { return ui_->session().pills; });
  }
  bool pillsBecome(const std::vector<std::string>& want) {
    return eventually([&] { return pills() == want; });
  }
  std::vector<std::string> chats() {
    std::lock_guard l(mu_);
    return chats_;
  }

  std::string display_;
  GtkUIOptions opts_;
  std::unique_ptr<GtkUI> ui_;
  std::atomic<int> ends_{0};
  std::mutex mu_;
  std::vector<std::filesystem::path> opened_;  // guarded by mu_
  std::vector<std::string> chats_;             // guarded by mu_
};

TEST_F(GtkUITest, SessionWindowSitsAboveTheCornerWithItsHeaderPillsAndButtons) {
  open();
  runSession();
  const GtkUI::Session s = session();
  ASSERT_TRUE(s.window);
  EXPECT_EQ(labelText(s.headline), "Ana María López (Quesna) está conectado a este equipo");
  EXPECT_EQ(labelText(s.detail), "para darte soporte de forma remota.");
  EXPECT_FALSE(ui_->onGtk([&] { return gtk_widget_get_visible(s.folder); }));
  ASSERT_TRUE(pillsBecome({"En sesión"}));
  // The keyboard stays with the program in use.
  EXPECT_FALSE(ui_->onGtk([&] { return gtk_window_is_active(GTK_WINDOW(s.window)); }));

  // 16 pixels in from the lower-right corner of the 1280x800 screen, at least 460 wide.
  GdkRectangle f{};
  ASSERT_TRUE(eventually([&] {
    f = ui_->onGtk([&] { return frameOf(s.window); });
    return f.x + f.width == 1280 - 16 && f.y + f.height == 800 - 16;
  })) << f.x
      << "," << f.y << " " << f.width << "x" << f.height;
  EXPECT_GE(f.width, 460);

  // The white header band is 52 pixels high with its line at the bottom, and the pill's colour
  // shows at its right end; the disconnect button is red.
  const int right = f.x + f.width - 18;
  ASSERT_TRUE(eventually([&] { return screenPixel(display_, right - 4, f.y + 26) == 0xE3F4EB; }));
  EXPECT_EQ(screenPixel(display_, f.x + 48, f.y + 4), 0xFFFFFFu);
  EXPECT_EQ(screenPixel(display_, f.x + 48, f.y + 51), 0xDCE3ECu);
  EXPECT_EQ(screenPixel(display_, f.x + 48, f.y + 53), 0xF3F6FAu);
  EXPECT_EQ(screenPixel(display_, f.x + 24, f.y + 14), 0x0B5CADu);  // the logo mark's tile
  GtkAllocation end{};
  ui_->onGtk([&] { gtk_widget_get_allocation(s.end, &end); });
  EXPECT_EQ(screenPixel(display_, f.x + end.x + 4, f.y + end.y + end.height / 2), 0xB42318u);
}

TEST_F(GtkUITest, StatusPillsFollowTheStatusAndTheRecordingMarkers) {
  open();
  runSession();
  struct Step {
    const char* status;
    std::vector<std::string> pills;
    ui::Colour pillBg;  // the right-hand pill's background
  };
  const Step steps[] = {
      {"Conexión inestable, reintentando…", {"Conectando"}, 0xFFF4E0},
      {"Ana ha salido de la sesión.", {"Sesión terminada"}, 0xEEF3F9},
      {"● Esta sesión se está grabando", {"Grabando", "En sesión"}, 0xE3F4EB},
      {"Ana está trabajando", {"Grabando", "En sesión"}, 0xE3F4EB},  // no marker: still on
      {"ESTA SESIÓN SE ESTÁ GRABANDO", {"Grabando", "En sesión"}, 0xE3F4EB},
      {"La grabación de la sesión ha terminado.", {"En sesión"}, 0xE3F4EB},
  };
  const GtkUI::Session s = session();
  GdkRectangle f{};
  ASSERT_TRUE(eventually([&] {
    f = ui_->onGtk([&] { return frameOf(s.window); });
    return f.width > 0;
  }));
  for (const Step& st : steps) {
    ui_->setStatus(st.status);
    EXPECT_TRUE(pillsBecome(st.pills)) << st.status;
    EXPECT_TRUE(eventually([&] {
      return screenPixel(display_, f.x + f.width - 18 - 4, f.y + 26) == st.pillBg;
    })) << st.status;
  }
  // The recording pill is red on pink, left of the state pill.
  ui_->setStatus("● Esta sesión se está grabando");
  ASSERT_TRUE(pillsBecome({"Grabando", "En sesión"}));
  bool sawRecording = false;
  for (int x = f.x + f.width / 2; x < f.x + f.width - 18 && !sawRecording; ++x) {
    sawRecording = screenPixel(display_, x, f.y + 26) == 0xFDECEA;
  }
  EXPECT_TRUE(sawRecording);
  keepScreen(display_, "linux-session");

  // A status without a line feed is all headline.
  ui_->setStatus("Solo una línea");
  EXPECT_TRUE(eventually([&] {
    return ui_->onGtk([&] {
      return labelText(s.headline) == "Solo una línea" && !gtk_widget_get_visible(s.detail);
    });
  }));
  // A very long one wraps inside the body and stops above the buttons: the rows just above
  // them show only the background.
  std::string longName;
  for (int i = 0; i < 12; ++i) longName += "Mercedes Fernández-Villaverde ";
  ui_->setStatus(longName + "(Quesna) está conectada a este equipo\ncon su detalle");
  ASSERT_TRUE(eventually([&] {
    return ui_->onGtk([&] {
      GtkAllocation h{};
      gtk_widget_get_allocation(s.headline, &h);
      return h.height > 60 && h.width <= f.width - 36;
    });
  }));
  std::this_thread::sleep_for(200ms);
  int spilled = 0;
  for (int y = 136 - 7; y < 136; ++y) {
    for (int x = f.x + 18; x < f.x + f.width - 18; x += 2) {
      if (screenPixel(display_, x, f.y + y) != 0xF3F6FAu) ++spilled;
    }
  }
  // Nor between the buttons.
  GtkAllocation chatBtn{}, endBtn{};
  ui_->onGtk([&] {
    gtk_widget_get_allocation(s.chat, &chatBtn);
    gtk_widget_get_allocation(s.end, &endBtn);
  });
  for (int y = 136; y < 136 + 36; y += 3) {
    for (int x = chatBtn.x + chatBtn.width + 4; x < endBtn.x - 4; x += 3) {
      if (screenPixel(display_, f.x + x, f.y + y) != 0xF3F6FAu) ++spilled;
    }
  }
  EXPECT_EQ(spilled, 0);
  ui_->setStatus("Titular\n   \t ");
  EXPECT_TRUE(
      eventually([&] { return ui_->onGtk([&] { return !gtk_widget_get_visible(s.detail); }); }));
}

TEST_F(GtkUITest, ButtonsEndTheSessionAndOpenTheFolderOnlyOnceAFileArrived) {
  open();
  runSession();
  const GtkUI::Session s = session();
  // Nothing saved yet: the (hidden) folder button does nothing.
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(s.folder)); });
  ui_->fileSaved("/tmp/recibidos/informe.pdf");
  ASSERT_TRUE(
      eventually([&] { return ui_->onGtk([&] { return gtk_widget_get_visible(s.folder); }); }));
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(s.folder)); });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu_);
    return opened_.size() == 1;
  }));
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(opened_, std::vector<std::filesystem::path>{"/tmp/recibidos/informe.pdf"});
  }

  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(s.end)); });
  EXPECT_TRUE(eventually([&] { return ends_ == 1; }));
  // The button ends nothing by itself: the window goes when the engine closes it.
  EXPECT_TRUE(session().window);
  ui_->close();
  EXPECT_TRUE(eventually([&] { return session().window == nullptr; }));
  EXPECT_EQ(ends_, 1);
}

TEST_F(GtkUITest, ClosingTheWindowAsksFirstAndOnlyYesEndsTheSession) {
  open();
  runSession();
  GtkWidget* win = session().window;
  ui_->onGtk([&] { gtk_window_close(GTK_WINDOW(win)); });
  if (std::getenv("TOLVO_SCREENS_DIR")) {
    ASSERT_TRUE(eventually([&] { return ui_->onGtk([&] { return ui_->dialog() != nullptr; }); }));
    keepScreen(display_, "linux-close-question");
  }
  ASSERT_TRUE(answer(GTK_RESPONSE_NO));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ends_, 0);
  EXPECT_EQ(session().window, win);

  ui_->onGtk([&] { gtk_window_close(GTK_WINDOW(win)); });
  // Enter answers the question's default, which is "no".
  ASSERT_TRUE(eventually([&] { return ui_->onGtk([&] { return ui_->dialog() != nullptr; }); }));
  EXPECT_EQ(ui_->onGtk([&] {
    const std::string text = gtk_window_get_title(GTK_WINDOW(ui_->dialog()));
    GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(ui_->dialog()));
    const bool noIsDefault = def && gtk_dialog_get_response_for_widget(GTK_DIALOG(ui_->dialog()),
                                                                       def) == GTK_RESPONSE_NO;
    std::string labels;
    for (int r : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
      GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(ui_->dialog()), r);
      labels += std::string(" ") + (b ? gtk_button_get_label(GTK_BUTTON(b)) : "-");
    }
    return text + (noIsDefault ? " / no" : " / ?") + labels;
  }),
            std::string(gtk::kBrandTitle) + " / no Sí No");
  ASSERT_TRUE(answer(GTK_RESPONSE_YES));
  EXPECT_TRUE(eventually([&] { return ends_ == 1; }));
  EXPECT_EQ(session().window, win);  // still there until close()
}

TEST_F(GtkUITest, QuestionsAndMessagesWaitForTheUserAndAnUnansweredOneSaysNo) {
  open();
  runSession();
  struct Case {
    int response;
    bool want;
  };
  for (const Case c : {Case{GTK_RESPONSE_YES, true}, Case{GTK_RESPONSE_NO, false},
                       Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    auto got = std::async(std::launch::async, [&] { return ui_->ask("¿Lo permites?"); });
    ASSERT_TRUE(answer(c.response));
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.want) << c.response;
  }
  auto shown = std::async(std::launch::async, [&] { ui_->message("La sesión ha terminado."); });
  EXPECT_EQ(shown.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(answer(GTK_RESPONSE_OK));
  EXPECT_EQ(shown.wait_for(5s), std::future_status::ready);

  // Still open when the window object goes: the question is let go with "no".
  auto pending = std::async(std::launch::async, [&] { return ui_->ask("¿Sigues ahí?"); });
  ASSERT_TRUE(eventually([&] { return ui_->onGtk([&] { return ui_->dialog() != nullptr; }); }));
  ui_.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

TEST_F(GtkUITest, ChatOpensOnAMessageKeepsTheConversationAndSendsWhatIsTyped) {
  open();
  runSession("Ana López");
  ui_->chat("Ana López", "hola\n¿qué tal?");
  ASSERT_TRUE(eventually([&] {
    return ui_->onGtk([&] {
      GtkWidget* w = ui_->chatView().window;
      return w && gtk_widget_get_visible(w);
    });
  }));
  GtkUI::ChatView c = ui_->onGtk([&] { return ui_->chatView(); });
  EXPECT_TRUE(c.attention);
  EXPECT_EQ(ui_->onGtk([&] { return std::string(gtk_window_get_title(GTK_WINDOW(c.window))); }),
            "Chat con Ana López (Quesna)");
  const std::string first = ui_->onGtk([&] { return bufferText(c.log); });
  const std::string at = ui::clockText(std::chrono::system_clock::now());
  EXPECT_EQ(first.substr(0, first.find(' ')), "Ana");
  EXPECT_NE(first.find("Ana López   "), std::string::npos) << first;
  EXPECT_NE(first.find("\nhola\n¿qué tal?"), std::string::npos) << first;
  // The technician's name is blue.
  EXPECT_EQ(ui_->onGtk([&] {
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(c.log, &it);
    GSList* tags = gtk_text_iter_get_tags(&it);
    std::uint32_t colour = 0;
    for (GSList* t = tags; t; t = t->next) {
      GdkRGBA* rgba = nullptr;
      g_object_get(t->data, "foreground-rgba", &rgba, nullptr);
      if (rgba) {
        colour = (std::uint32_t(std::lround(rgba->red * 255)) << 16) |
                 (std::uint32_t(std::lround(rgba->green * 255)) << 8) |
                 std::uint32_t(std::lround(rgba->blue * 255));
        gdk_rgba_free(rgba);
      }
    }
    g_slist_free(tags);
    return colour;
  }),
            0x0B5CADu);
  // Opened in the middle of the screen.
  const GdkRectangle cf = ui_->onGtk([&] { return frameOf(c.window); });
  EXPECT_LE(std::abs(cf.x + cf.width / 2 - 640), 1) << cf.x << " " << cf.width;
  EXPECT_LE(std::abs(cf.y + cf.height / 2 - 400), 1) << cf.y << " " << cf.height;

  // Spaces only: nothing is sent and the box keeps them.
  ui_->onGtk([&] {
    gtk_entry_set_text(GTK_ENTRY(c.input), "   ");
    g_signal_emit_by_name(c.input, "activate");
  });
  EXPECT_EQ(ui_->onGtk([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(c.input))); }), "   ");
  // Enter and the button both send; the box is emptied.
  ui_->onGtk([&] {
    gtk_entry_set_text(GTK_ENTRY(c.input), "  gracias  ");
    g_signal_emit_by_name(c.input, "activate");
    gtk_entry_set_text(GTK_ENTRY(c.input), "otra cosa");
    gtk_button_clicked(GTK_BUTTON(c.send));
  });
  EXPECT_TRUE(eventually([&] { return chats().size() == 2; }));
  EXPECT_EQ(chats(), (std::vector<std::string>{"gracias", "otra cosa"}));
  EXPECT_EQ(ui_->onGtk([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(c.input))); }), "");
  ui_->chat("Ana López", "perfecto");

  // Hidden and opened again with the button: the same conversation, once, in order.
  const std::string want = "Ana López   " + at + "\nhola\n¿qué tal?\nTú   " + at +
                           "\ngracias\nTú   " + at + "\notra cosa\nAna López   " + at +
                           "\nperfecto";
  ASSERT_TRUE(eventually([&] { return ui_->onGtk([&] { return bufferText(c.log); }) == want; }))
      << ui_->onGtk([&] { return bufferText(c.log); });
  keepScreen(display_, "linux-chat");
  ui_->onGtk([&] { gtk_window_close(GTK_WINDOW(c.window)); });
  EXPECT_TRUE(
      eventually([&] { return !ui_->onGtk([&] { return gtk_widget_get_visible(c.window); }); }));
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(session().chat)); });
  EXPECT_TRUE(
      ui_->onGtk([&] { return gtk_widget_get_visible(c.window) && !ui_->chatView().attention; }));
  EXPECT_EQ(ui_->onGtk([&] { return bufferText(c.log); }), want);

  // The session window's end takes the chat with it.
  ui_->close();
  EXPECT_TRUE(
      eventually([&] { return ui_->onGtk([&] { return ui_->chatView().window == nullptr; }); }));
}

TEST_F(GtkUITest, ChatOpenedBeforeAnyMessageShowsTheHintUntilTheFirstOne) {
  open();
  runSession();
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(session().chat)); });
  GtkUI::ChatView c = ui_->onGtk([&] { return ui_->chatView(); });
  ASSERT_TRUE(c.window);
  EXPECT_EQ(ui_->onGtk([&] { return bufferText(c.log); }),
            "Aquí verás los mensajes del técnico. Para escribirle, usa la casilla de abajo y pulsa "
            "Intro.");
  ui_->chat("Ana", "hola");
  EXPECT_TRUE(eventually([&] {
    const std::string t = ui_->onGtk([&] { return bufferText(c.log); });
    return t.starts_with("Ana   ") && t.ends_with("\nhola");
  }));
}

// Feedback: the engine's thread waits in feedback() while the test plays the user.
class GtkFeedbackTest : public GtkUITest {
 protected:
  void start(std::function<base::Status(const FeedbackForm&)> send) {
    open();
    done_ = std::async(std::launch::async, [this, send = std::move(send)] {
      ui_->feedback("Has terminado la sesión de soporte. La sesión de soporte ha terminado.", send);
    });
    ASSERT_TRUE(eventually(
        [&] { return ui_->onGtk([&] { return ui_->feedbackView().window != nullptr; }); }));
    v_ = ui_->onGtk([&] { return ui_->feedbackView(); });
  }
  void fill(const char* name, const char* company, const char* comment) {
    ui_->onGtk([&] {
      gtk_entry_set_text(GTK_ENTRY(v_.name), name);
      gtk_entry_set_text(GTK_ENTRY(v_.company), company);
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(v_.comment)), comment, -1);
    });
  }
  std::string info() {
    return ui_->onGtk([&] { return labelText(v_.info); });
  }
  GtkWidget* focused() {
    return ui_->onGtk([&] { return gtk_window_get_focus(GTK_WINDOW(v_.window)); });
  }
  // A key press as the keyboard would deliver it to the window.
  void key(guint keyval, GdkModifierType state = GdkModifierType(0)) {
    ui_->onGtk([&] {
      GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
      ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(v_.window)));
      ev->key.keyval = keyval;
      ev->key.state = state;
      ev->key.time = GDK_CURRENT_TIME;
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    });
  }
  std::future<void> done_;
  GtkUI::FeedbackView v_;
};

TEST_F(GtkFeedbackTest, AnEmptyFieldIsNamedAndFocusedAndNothingIsSent) {
  std::atomic<int> sent{0};
  start([&](const FeedbackForm&) {
    ++sent;
    return base::ok();
  });
  struct Case {
    const char *name, *company, *comment;
    GtkWidget* GtkUI::FeedbackView::*box;
  };
  const Case cases[] = {
      {"  ", "Quesna", "bien", &GtkUI::FeedbackView::name},
      {"Ana", "", "bien", &GtkUI::FeedbackView::company},
      {"Ana", "Quesna", " \n ", &GtkUI::FeedbackView::comment},
  };
  for (const Case& c : cases) {
    fill(c.name, c.company, c.comment);
    ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(v_.send)); });
    EXPECT_EQ(info(), ui::kFeedbackFillIn);
    EXPECT_EQ(focused(), v_.*c.box) << c.name << "|" << c.company;
  }
  EXPECT_EQ(sent, 0);
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(v_.close)); });
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
}

TEST_F(GtkFeedbackTest, AFailureKeepsTheTextsAndASuccessThanksAndClosesShortlyAfter) {
  std::mutex mu;
  std::vector<FeedbackForm> got;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](const FeedbackForm& f) -> base::Status {
    std::size_t n;
    {
      std::lock_guard l(mu);
      got.push_back(f);
      n = got.size();
    }
    if (n == 1) {
      released.wait();
      return base::fail(base::Error("el servidor dice que no"));
    }
    return base::ok();
  });
  fill("  Ana López ", "Quesna", "Línea uno\r\nLínea dos\n");
  keepScreen(display_, "linux-feedback");
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(v_.send)); });
  // While it is on its way everything is greyed and a second press sends nothing.
  EXPECT_EQ(info(), "Enviando…");
  EXPECT_FALSE(ui_->onGtk([&] { return gtk_widget_get_sensitive(v_.name); }));
  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(v_.send)); });
  release.set_value();
  ASSERT_TRUE(eventually([&] { return info().starts_with("No se ha podido"); }));
  EXPECT_EQ(info(),
            "No se ha podido enviar el comentario (el servidor dice que no). Puedes intentarlo de "
            "nuevo.");
  EXPECT_TRUE(ui_->onGtk([&] {
    return gtk_widget_get_sensitive(v_.name) && gtk_widget_get_sensitive(v_.company) &&
           gtk_widget_get_sensitive(v_.comment) && gtk_widget_get_sensitive(v_.send) &&
           gtk_widget_get_sensitive(v_.close);
  }));
  EXPECT_EQ(ui_->onGtk([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(v_.name))); }),
            "  Ana López ");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "Ana López");
    EXPECT_EQ(got[0].company, "Quesna");
    EXPECT_EQ(got[0].comment, "Línea uno\nLínea dos");
  }

  ui_->onGtk([&] { gtk_button_clicked(GTK_BUTTON(v_.send)); });
  ASSERT_TRUE(eventually([&] { return info() == "¡Gracias! Hemos recibido tu comentario."; }));
  EXPECT_TRUE(ui_->onGtk([&] {
    return !gtk_widget_get_visible(v_.name) && !gtk_widget_get_visible(v_.send) &&
           gtk_widget_get_visible(v_.close) && gtk_widget_get_sensitive(v_.close);
  }));
  // Closes itself (300 ms here) and lets the engine go on.
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(GtkFeedbackTest, TabAndEnterMoveAlongTheForm) {
  start([](const FeedbackForm&) { return base::ok(); });
  EXPECT_EQ(focused(), v_.name);
  key(GDK_KEY_Return);
  EXPECT_EQ(focused(), v_.company);
  key(GDK_KEY_Tab);
  EXPECT_EQ(focused(), v_.comment);
  // Enter in the comment is a new line, not a move.
  ui_->onGtk([&] { gtk_widget_grab_focus(v_.close); });
  key(GDK_KEY_Tab);
  EXPECT_EQ(focused(), v_.name);
  key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(focused(), v_.close);
  key(GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(focused(), v_.send);
  ui_->onGtk([&] { gtk_window_close(GTK_WINDOW(v_.window)); });
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
}

TEST_F(GtkFeedbackTest, LeftAloneTheFormClosesByItself) {
  opts_.feedbackIdle = 400ms;
  const auto t0 = std::chrono::steady_clock::now();
  start([](const FeedbackForm&) { return base::ok(); });
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(ui_->onGtk([&] { return ui_->feedbackView().window; }), nullptr);
}

}  // namespace
}  // namespace tolvo::platform

namespace tolvo::platform {
namespace {

// In a process of its own (GTK keeps its first display for the life of a process): the X
// server goes away under an open session window.
TEST(GtkUIDisplayGone, TheWindowsStopAndTheSessionCanStillFinish) {
  if (std::getenv("TOLVO_PRUEBA_SIN_PANTALLA") == nullptr) {
    if (!testenv::Xvfb::get().ok()) GTEST_SKIP() << "sin Xvfb";
    ::setenv("TOLVO_PRUEBA_SIN_PANTALLA", "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = "'" + self + "' --gtest_filter=GtkUIDisplayGone.* >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    ::unsetenv("TOLVO_PRUEBA_SIN_PANTALLA");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);  // not ended by the toolkit
    return;
  }
  testenv::Xvfb x;
  ASSERT_TRUE(x.ok());
  GtkUIOptions o;
  o.display = x.display();
  auto ui = GtkUI::open(base::discardLogger(), o);
  ASSERT_TRUE(ui);
  ui->run("Ana", {});
  x.stop();
  // What the engine still does as the session ends returns at once instead of waiting for a
  // display that is not there.
  std::this_thread::sleep_for(300ms);
  ui->setStatus("Ana ha salido de la sesión.");
  EXPECT_FALSE(ui->ask("¿Lo permites?"));
  ui->message("La sesión ha terminado.");
  ui->feedback("Fin", [](const FeedbackForm&) { return base::ok(); });
  ui->close();
  ui.reset();
}

}  // namespace
}  // namespace tolvo::platform

namespace tolvo::platform {
namespace {

// Also in a process of its own: without a display there are no windows, and the helper goes on
// with its headless stand-in.
TEST(GtkUINoDisplay, OpeningGivesNothing) {
  if (std::getenv("TOLVO_PRUEBA_SIN_DISPLAY") == nullptr) {
    ::setenv("TOLVO_PRUEBA_SIN_DISPLAY", "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd =
        "env -u DISPLAY '" + self + "' --gtest_filter=GtkUINoDisplay.* >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    ::unsetenv("TOLVO_PRUEBA_SIN_DISPLAY");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    return;
  }
  EXPECT_EQ(newGtkUI(base::discardLogger()), nullptr);
  GtkUIOptions o;
  o.display = ":4999";  // nobody serves it
  EXPECT_EQ(GtkUI::open(base::discardLogger(), o), nullptr);
}

}  // namespace
}  // namespace tolvo::platform

namespace tolvo::platform {
namespace {

// In a process of its own, on a display that says 144 DPI (Xft.dpi): every size 1.5 times.
TEST(GtkUIHighDpi, EveryMetricIsScaled) {
  if (std::getenv("TOLVO_PRUEBA_144") == nullptr) {
    if (!testenv::Xvfb::get().ok()) GTEST_SKIP() << "sin Xvfb";
    if (std::system("command -v xrdb >/dev/null") != 0) GTEST_SKIP() << "sin xrdb";
    ::setenv("TOLVO_PRUEBA_144", "1", 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = "'" + self + "' --gtest_filter=GtkUIHighDpi.* 2>&1";
    const int rc = std::system(cmd.c_str());
    ::unsetenv("TOLVO_PRUEBA_144");
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    return;
  }
  testenv::Xvfb x;
  ASSERT_TRUE(x.ok());
  const std::string rdb = "echo 'Xft.dpi: 144' | xrdb -display " + x.display() + " -merge";
  ASSERT_EQ(std::system(rdb.c_str()), 0);
  GtkUIOptions o;
  o.display = x.display();
  auto ui = GtkUI::open(base::discardLogger(), o);
  ASSERT_TRUE(ui);
  ui->run("Ana", {});
  GtkWidget* win = ui->onGtk([&] { return ui->session().window; });
  GdkRectangle f{};
  ASSERT_TRUE(eventually([&] {
    f = ui->onGtk([&] { return frameOf(win); });
    return f.width > 0 && f.x + f.width == 1280 - 24 && f.y + f.height == 800 - 24;
  })) << f.x
      << "," << f.y << " " << f.width << "x" << f.height;
  EXPECT_GE(f.width, 690);
  // The header band is 78 pixels high, its line on the last of them.
  ASSERT_TRUE(eventually([&] { return screenPixel(x.display(), f.x + 72, f.y + 77) == 0xDCE3EC; }));
  EXPECT_EQ(screenPixel(x.display(), f.x + 72, f.y + 75), 0xFFFFFFu);
  EXPECT_EQ(screenPixel(x.display(), f.x + 72, f.y + 79), 0xF3F6FAu);
  ui.reset();
}

}  // namespace
}  // namespace tolvo::platform
