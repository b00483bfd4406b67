#include "platform/helper_desk.h"

#include <gtest/gtest.h>

#include "base/succeeded_test.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fake_desktop.h"

namespace tolvo::platform {
namespace {

using testing::FakeDesktops;
using testing::FakeSystem;

// Remembers every record; safe from any thread.
class RecordingLogger final : public base::Logger {
 public:
  struct Record {
    base::Level level;
    std::string msg;
    std::vector<base::Attr> attrs;
    std::string attr(std::string_view key) const {
      for (const auto& a : attrs)
        if (a.key == key) return a.value;
      return "<none>";
    }
  };
  void log(base::Level level, std::string_view msg, std::span<const base::Attr> attrs) override {
    std::lock_guard lk(mu_);
    records_.push_back({level, std::string(msg), {attrs.begin(), attrs.end()}});
  }
  std::vector<Record> take() {
    std::lock_guard lk(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

TEST(DesktopFollowerTest, SwitchesOnlyWhenTheInputDesktopChanges) {
  FakeDesktops d;
  auto log = std::make_shared<RecordingLogger>();
  DesktopFollower f(std::make_unique<FakeSystem>(d), log);
  EXPECT_EQ(f.generation(), 0u);

  f.follow();  // the first follow always switches: nothing is known yet
  EXPECT_EQ(f.current(), "Default");
  EXPECT_EQ(f.generation(), 1u);
  EXPECT_EQ(d.attachedTo, "Default");
  auto recs = log->take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "escritorio activo");
  EXPECT_EQ(recs[0].attr("nombre"), "Default");

  f.follow();  // same desktop: nothing happens, the extra handle is closed
  EXPECT_EQ(f.generation(), 1u);
  EXPECT_EQ(d.open.load(), 1);
  EXPECT_TRUE(log->take().empty());

  d.set("Winlogon");  // the workstation is locked
  f.follow();
  EXPECT_EQ(f.current(), "Winlogon");
  EXPECT_EQ(f.generation(), 2u);
  EXPECT_EQ(d.open.load(), 1);  // the Default handle was closed
  recs = log->take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attr("nombre"), "Winlogon");

  d.set(std::nullopt);  // cannot be opened: warned once, the thread stays
  f.follow();
  f.follow();
  EXPECT_EQ(f.current(), "Winlogon");
  EXPECT_EQ(f.generation(), 2u);
  recs = log->take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::Level::Warn);
  EXPECT_EQ(recs[0].msg, "no se puede abrir el escritorio de entrada");
  EXPECT_EQ(recs[0].attr("actual"), "Winlogon");

  d.set("Default");
  d.attachWorks = false;  // attaching refused: unchanged, nothing leaks
  f.follow();
  EXPECT_EQ(f.current(), "Winlogon");
  EXPECT_EQ(f.generation(), 2u);
  EXPECT_EQ(d.open.load(), 1);

  d.attachWorks = true;  // unlocked
  f.follow();
  EXPECT_EQ(f.current(), "Default");
  EXPECT_EQ(f.generation(), 3u);
  d.set(std::nullopt);
  f.follow();
  EXPECT_EQ(log->take().size(), 1u);  // "escritorio activo" only: the warning was given before
}

TEST(CaptureFailureLogTest, FirstEveryThreeHundredthAndNewTexts) {
  std::vector<int> logged;
  std::string last;
  for (int i = 1; i <= 1000; ++i) {
    if (logCaptureFailure(i, "BitBlt falló", last)) logged.push_back(i);
    last = "BitBlt falló";
  }
  EXPECT_EQ(logged, (std::vector<int>{1, 300, 600, 900}));
  EXPECT_TRUE(logCaptureFailure(17, "GetDC falló", "BitBlt falló"));
  EXPECT_FALSE(logCaptureFailure(17, "GetDC falló", "GetDC falló"));
  EXPECT_EQ(areaText({-1920, 0, 0, 1080}), "(-1920,0)-(0,1080)");
}

// A capture surface that answers from a script and says on which thread it ran.
class FakeSurface final : public SurfaceScreen {
 public:
  std::vector<std::uint8_t> pix = std::vector<std::uint8_t>(16 * 16 * 4, 0);
  std::optional<std::string> failWith;
  int releases = 0;
  std::thread::id ranOn;

  void paint(std::uint8_t v) {
    for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = (i % 4 == 3) ? 255 : v;
  }
  base::Result<Image> capture(const Rect&) override {
    ranOn = std::this_thread::get_id();
    if (failWith) return base::fail(*failWith);
    return Image{16, 16, pix};
  }
  std::vector<Monitor> monitors() override {
    ranOn = std::this_thread::get_id();
    return {{0, 0, 16, 16, true}};
  }
  void release() override { ++releases; }
};

TEST(HelperScreenTest, RebuildsOnDesktopChangeChecksBlackAndLogsFailuresSparsely) {
  FakeDesktops d;
  auto log = std::make_shared<RecordingLogger>();
  auto desk = std::make_shared<Desk>(std::make_unique<FakeSystem>(d), log);
  auto surface = std::make_unique<FakeSurface>();
  FakeSurface& s = *surface;
  HelperScreen screen(desk, std::move(surface), log);
  const Rect area{0, 0, 16, 16};

  s.paint(200);
  ASSERT_TRUE(screen.capture(area).has_value());
  EXPECT_NE(s.ranOn, std::this_thread::get_id());
  EXPECT_EQ(s.releases, 1);  // generation 0 -> 1: the first desktop
  auto recs = log->take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].msg, "escritorio activo");
  EXPECT_EQ(recs[1].msg, "captura");
  EXPECT_EQ(recs[1].attr("escritorio"), "Default");
  EXPECT_EQ(recs[1].attr("area"), "(0,0)-(16,16)");
  EXPECT_EQ(recs[1].attr("negra"), "false");

  ASSERT_TRUE(screen.capture(area).has_value());  // same desktop: quiet, surface kept
  EXPECT_TRUE(log->take().empty());
  EXPECT_EQ(s.releases, 1);

  // Locking: the thread moves to Winlogon, the surface is rebuilt, and its first picture is
  // checked for black.
  d.set("Winlogon");
  s.paint(0);
  ASSERT_TRUE(screen.capture(area).has_value());
  EXPECT_EQ(s.releases, 2);
  recs = log->take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].attr("nombre"), "Winlogon");
  EXPECT_EQ(recs[1].attr("escritorio"), "Winlogon");
  EXPECT_EQ(recs[1].attr("negra"), "true");

  s.failWith = "BitBlt falló";
  for (int i = 0; i < 1000; ++i) {
    auto img = screen.capture(area);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().text(), "BitBlt falló");
  }
  recs = log->take();
  ASSERT_EQ(recs.size(), 4u);
  const char* counts[] = {"1", "300", "600", "900"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recs[i].level, base::Level::Warn);
    EXPECT_EQ(recs[i].msg, "captura");
    EXPECT_EQ(recs[i].attr("fallos"), counts[i]);
    EXPECT_EQ(recs[i].attr("err"), "BitBlt falló");
    EXPECT_EQ(recs[i].attr("escritorio"), "Winlogon");
  }
  s.failWith = "GetDC falló";  // a new text is told at once
  ASSERT_FALSE(screen.capture(area).has_value());
  recs = log->take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attr("fallos"), "1001");

  s.failWith.reset();
  ASSERT_TRUE(screen.capture(area).has_value());
  recs = log->take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "captura recuperada");
  EXPECT_EQ(recs[0].attr("fallos"), "1001");

  // Back to the user's desktop: another generation, another rebuild and check.
  d.set("Default");
  s.paint(90);
  ASSERT_TRUE(screen.capture(area).has_value());
  EXPECT_EQ(s.releases, 3);
  recs = log->take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].attr("negra"), "false");

  EXPECT_EQ(screen.monitors().size(), 1u);
  EXPECT_NE(s.ranOn, std::this_thread::get_id());
}

// Records which operations ran and where.
class FakeInput final : public Input, public Typer {
 public:
  std::vector<std::string> calls;  // desk thread only
  std::vector<std::thread::id> threads;
  void note(std::string c) {
    calls.push_back(std::move(c));
    threads.push_back(std::this_thread::get_id());
  }
  base::Status mouseMove(int x, int y) override {
    note("move " + std::to_string(x) + "," + std::to_string(y));
    return base::ok();
  }
  base::Status mouseButton(int b, bool down) override {
    note("button " + std::to_string(b) + (down ? " down" : " up"));
    return base::ok();
  }
  base::Status wheel(int dx, int dy) override {
    note("wheel " + std::to_string(dx) + "," + std::to_string(dy));
    return base::ok();
  }
  base::Status key(std::string_view code, bool down) override {
    note(std::string(code) + (down ? " down" : " up"));
    return base::ok();
  }
  void releaseAll() override { note("releaseAll"); }
  base::Status sas() override { return base::fail("no aquí"); }
  base::Status lock() override { return base::fail("no aquí"); }
  Typer* typer() override { return this; }
  base::Status typeRune(char32_t ch) override {
    note("rune " + std::to_string(static_cast<int>(ch)));
    return base::ok();
  }
};

TEST(HelperInputTest, InjectionRunsOnTheDeskThreadServiceRequestsOnTheCaller) {
  FakeDesktops d;
  auto desk = std::make_shared<Desk>(std::make_unique<FakeSystem>(d), nullptr);
  auto inner = std::make_shared<FakeInput>();
  std::thread::id sasOn, lockOn;
  HelperInput in(
      desk, inner,
      [&] {
        sasOn = std::this_thread::get_id();
        return base::ok();
      },
      [&] {
        lockOn = std::this_thread::get_id();
        return base::fail("no se pudo bloquear");
      });
  EXPECT_TRUE(in.mouseMove(3, 4));
  EXPECT_TRUE(in.mouseButton(0, true));
  EXPECT_TRUE(in.wheel(0, 120));
  EXPECT_TRUE(in.key("KeyA", true));
  ASSERT_NE(in.typer(), nullptr);
  EXPECT_TRUE(base::succeeded(in.typer()->typeRune(U'é')));
  in.releaseAll();
  EXPECT_TRUE(in.sas().has_value());
  auto st = in.lock();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no se pudo bloquear");

  const auto calls = desk->run([&] { return inner->calls; });
  EXPECT_EQ(calls, (std::vector<std::string>{"move 3,4", "button 0 down", "wheel 0,120",
                                             "KeyA down", "rune 233", "releaseAll"}));
  const auto deskId = desk->run([] { return std::this_thread::get_id(); });
  for (auto id : desk->run([&] { return inner->threads; })) EXPECT_EQ(id, deskId);
  EXPECT_EQ(sasOn, std::this_thread::get_id());
  EXPECT_EQ(lockOn, std::this_thread::get_id());
  EXPECT_EQ(desk->run([&] { return desk->follower().current(); }), "Default");
}

}  // namespace
}  // namespace tolvo::platform
