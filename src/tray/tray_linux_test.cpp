// The Linux tray icon on a private Xvfb: its menu as the user would click it, posted work, the
// tooltip and notice limits and the one picture held.
#include "tray/tray_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/xvfb_env_test.h"
#include "tray/sample_menu_test.h"

namespace tolvo::tray {
namespace {

using namespace std::chrono_literals;

class TrayLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& x = platform::testenv::Xvfb::get();
    if (!x.ok()) GTEST_SKIP() << "sin Xvfb";
    display_ = x.display();
  }
  std::unique_ptr<Tray> make(MenuFn menu, std::function<void()> onDefault = {}) {
    auto t = Tray::New("Tolvo Nirvel", 22, std::move(menu), std::move(onDefault), display_);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t ? std::move(*t) : nullptr;
  }
  std::string display_;
};

// The entries of a menu in order: "-" for a separator, "(x)" around a greyed one, "*" before
// the bold default.
std::vector<std::string> entries(GtkWidget* menu) {
  std::vector<std::string> out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k; k = k->next) {
    auto* w = GTK_WIDGET(k->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back("-");
      continue;
    }
    GtkLabel* l = GTK_LABEL(gtk_bin_get_child(GTK_BIN(w)));
    std::string text = gtk_label_get_text(l);
    const std::string markup = gtk_label_get_label(l);
    if (markup.starts_with("<b>")) text = "*" + text;
    if (!gtk_widget_get_sensitive(w)) text = "(" + text + ")";
    out.push_back(text);
  }
  g_list_free(kids);
  return out;
}

GtkWidget* entryAt(GtkWidget* menu, int position) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* w = GTK_WIDGET(g_list_nth_data(kids, guint(position - 1)));
  g_list_free(kids);
  return w;
}

TEST_F(TrayLinuxTest, MenuEntriesRunByPositionAndDisabledOnesNever) {
  std::vector<std::string> ran;
  auto t = make([&] { return testing::sampleMenu(ran); });
  ASSERT_TRUE(t);
  GtkWidget* m = t->buildMenu();
  ASSERT_TRUE(m);
  EXPECT_EQ(entries(m), (std::vector<std::string>{"(Tolvo Nirvel)", "(En línea con Quesna)",
                                                  "Desconectar al técnico", "-", "Registro",
                                                  "(Apagado)", "*Activar Tolvo Nirvel"}));
  // Every entry chosen, as a keyboard could even for greyed ones: only the live actions run,
  // each the one at its own position.
  for (int pos = 1; pos <= 7; ++pos) gtk_menu_item_activate(GTK_MENU_ITEM(entryAt(m, pos)));
  EXPECT_EQ(ran, (std::vector<std::string>{"desconectar", "registro", "activar"}));
  gtk_widget_destroy(m);
  g_object_unref(m);
}

TEST_F(TrayLinuxTest, LeftClickOpensTheMenuUnlessThereIsADefaultAction) {
  auto menu = [] { return std::vector<Item>{label("Tolvo Nirvel")}; };
  auto t = make(menu);
  ASSERT_TRUE(t);
  t->leftClick();
  ASSERT_TRUE(t->openedMenu());
  EXPECT_EQ(entries(t->openedMenu()), std::vector<std::string>{"(Tolvo Nirvel)"});

  int defaults = 0;
  auto t2 = make(menu, [&] { ++defaults; });
  ASSERT_TRUE(t2);
  t2->leftClick();
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(t2->openedMenu(), nullptr);
  t2->rightClick();
  EXPECT_TRUE(t2->openedMenu());
}

TEST_F(TrayLinuxTest, TextsAreCutToTheWindowsFieldsAndOnePictureIsHeld) {
  auto t = make([] { return std::vector<Item>{}; });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tooltip(), "Tolvo Nirvel");
  t->SetTooltip(std::string(200, 'a'));
  EXPECT_EQ(t->tooltip(), std::string(127, 'a'));
  // Cut between characters, never inside one: an emoji takes two UTF-16 units.
  t->SetTooltip(std::string(126, 'a') + "😀");
  EXPECT_EQ(t->tooltip(), std::string(126, 'a'));

  t->Balloon("Tolvo · Quesna Remote Support", std::string(300, 'b'));
  ASSERT_TRUE(t->balloon());
  // With TOLVO_SCREENS_DIR set, the notice is kept there as a picture of the screen.
  if (const char* dir = std::getenv("TOLVO_SCREENS_DIR")) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(300ms);
    while (gtk_events_pending()) gtk_main_iteration();
    const std::string cmd = "import -display " + display_ + " -window root '" + std::string(dir) +
                            "/linux-tray-notice.png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(t->balloon()))));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(g_list_nth_data(kids, 1)))),
            std::string(255, 'b'));
  g_list_free(kids);

  EXPECT_EQ(t->iconId(), 22);
  GdkPixbuf* red = t->iconHandle();
  for (int i = 0; i < 100; ++i) t->SetIcon(22);
  EXPECT_EQ(t->iconHandle(), red);
  t->SetIcon(99);  // no such picture: the shown one stays
  EXPECT_EQ(t->iconId(), 22);
  EXPECT_EQ(t->iconHandle(), red);
  t->SetIcon(12);
  EXPECT_EQ(t->iconId(), 12);
  // The green mark has its dot where the red one had red.
  GdkPixbuf* g = t->iconHandle();
  ASSERT_TRUE(g);
  const guchar* px = gdk_pixbuf_get_pixels(g);
  const int stride = gdk_pixbuf_get_rowstride(g), n = gdk_pixbuf_get_n_channels(g);
  const guchar* dot = px + (32 - 7) * stride + (32 - 7) * n;
  EXPECT_EQ((dot[0] << 16) | (dot[1] << 8) | dot[2], 0x22C55E);
}

TEST_F(TrayLinuxTest, WorkPostedFromManyThreadsRunsInOrderOnTheLoop) {
  auto t = make([] { return std::vector<Item>{}; });
  ASSERT_TRUE(t);
  const auto loopThread = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> wrongThread{false};
  std::atomic<int> total{0};
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kThreads; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          t->Post([&, p, i] {
            if (std::this_thread::get_id() != loopThread) wrongThread = true;
            seen[p].push_back(i);
            if (++total == kThreads * kEach) t->Quit();
          });
        }
      });
    }
  }
  t->Loop();
  EXPECT_FALSE(wrongThread);
  for (int p = 0; p < kThreads; ++p) {
    ASSERT_EQ(seen[p].size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[p][i], i);
  }
}

}  // namespace
}  // namespace tolvo::tray
