// The input channel: decoding, the three filters and every type of the dispatch table, against a
// recording platform input and a target whose handlers record what reached them.
#include "app/input_channel.h"

#include <gmock/gmock.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything the platform input was asked to do, as text.
class RecordingInput final : public platform::Input {
 public:
  base::Status mouseMove(int x, int y) override {
    return inject(fmt::format("move {} {}", x, y));
  }
  base::Status mouseButton(int button, bool down) override {
    return inject(fmt::format("button {} {}", button, down ? "down" : "up"));
  }
  base::Status wheel(int dx, int dy) override {
    return inject(fmt::format("wheel {} {}", dx, dy));
  }
  base::Status key(std::string_view code, bool down) override {
    return inject(fmt::format("key {} {}", code, down ? "down" : "up"));
  }
  void releaseAll() override { add("releaseAll"); }
  base::Status sas() override {
    add("sas");
    if (sasFails) return base::fail("no se pudo enviar Ctrl+Alt+Supr");
    return base::ok();
  }
  base::Status lock() override {
    add("lock");
    return base::ok();
  }

  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  base::Status inject(std::string s) {
    add(std::move(s));
    if (!injectError.empty()) return base::fail(injectError);
    return base::ok();
  }

  bool sasFails = false;
  std::string injectError;  // every injection fails with it while set
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
};

// A target with every handler recording into the same list as the input.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.input = in;
    t.viewOnly = [this] { return viewOnly; };
    t.touch = [this] { ++touches; };
    t.localPriority = [this] { return local; };
    t.mapping = [this] { return map; };
    t.notice = [this](const std::string& s) { in->add("notice " + s); };
    t.spawn = [this](std::function<void()> f) {
      in->add("spawn");
      f();
    };
    t.setQuality = [this](std::string_view q) { in->add(fmt::format("quality {}", q)); };
    t.selectMonitor = [this](int i) { in->add(fmt::format("monitor {}", i)); };
    t.refresh = [this] { in->add("refresh"); };
  t.acknowledge = [this](std::int64_t seq) { in->add("ack " + std::to_string(seq)); };
  t.formats = [this](const std::vector<std::string>& want) {
    std::string line = "formats";
    for (const auto& w : want) line += " " + w;
    in->add(line);
  };
    t.setView = [this](int w, int h) { in->add(fmt::format("view {} {}", w, h)); };
    t.setPlain = [this](bool on) { in->add(fmt::format("plain {}", on)); };
    t.elevate = [this] { in->add("elevate"); };
    t.lock = [this] { in->add("post lock"); };
    t.stopTyping = [this] { in->add("typestop"); };
    t.recording = [this](bool on) { in->add(fmt::format("recording {}", on)); };
    t.clip = [this](std::int64_t id, std::int64_t part, std::int64_t of, const std::string& s) {
      in->add(fmt::format("clip {} {}/{} {}", id, part, of, s));
    };
    t.type = [this](const std::string& s) { in->add("type " + s); };
    t.chars = [this](const std::string& s, const std::string& code) {
      in->add("chars " + s + " " + code);
    };
    t.audio = [this](bool on) { in->add(fmt::format("audio {}", on)); };
    t.privacy = [this](bool block, bool black) {
      in->add(fmt::format("privacy {} {}", block, black));
    };
    t.sysinfo = [this] { in->add("sysinfo"); };
    t.netwatch = [this](bool on) { in->add(fmt::format("netwatch {}", on)); };
  }

  std::vector<std::string> send(std::string_view msg) {
    onInput(t, msg);
    return in->take();
  }

  std::shared_ptr<RecordingInput> in = std::make_shared<RecordingInput>();
  InputTarget t;
  bool viewOnly = false;
  bool local = false;
  int touches = 0;
  DesktopMapping map;
};

TEST(InputMsg, AbsentMembersAreZeroAndWrongTypesDropTheMessage) {
  auto m = inputMsg(R"({"T":"md","X":7,"extra":[1,2],"b":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->t, "md");
  EXPECT_EQ(m->x, 7);
  EXPECT_EQ(m->y, 0);
  EXPECT_EQ(m->b, 0);
  EXPECT_FALSE(m->on);
  EXPECT_EQ(m->text, "");

  for (const char* bad : {R"({"t":"mm","x":"10"})", R"({"t":5})", R"({"t":"audio","on":1})",
                          R"(["mm"])", "no es json", R"({"t":"kd","code":7})"}) {
    EXPECT_FALSE(inputMsg(bad)) << bad;
  }
}

TEST_F(InputTest, EveryTypeOfTheTableReachesItsOwner) {
  map = {.originX = 100, .originY = 50, .scaleX = 1, .scaleY = 1};
  struct Case {
    const char* msg;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {R"({"t":"mm","x":10,"y":20})", {"move 110 70"}},
      {R"({"t":"md","x":1,"y":2,"b":2})", {"move 101 52", "button 2 down"}},
      {R"({"t":"mu","x":1,"y":2,"b":1})", {"move 101 52", "button 1 up"}},
      {R"({"t":"mw","dx":-120,"dy":240})", {"wheel -120 240"}},
      {R"({"t":"kd","code":"KeyA"})", {"key KeyA down"}},
      {R"({"t":"ku","code":"ShiftLeft"})", {"key ShiftLeft up"}},
      {R"({"t":"cad"})", {"sas"}},
      {R"({"t":"type","text":"hola"})", {"type hola"}},
      {R"({"t":"chars","text":"ñ","code":"KeyN"})", {"chars ñ KeyN"}},
      {R"({"t":"view","w":1280,"h":720})", {"view 1280 720"}},
      {R"({"t":"clip","id":3,"part":1,"of":2,"text":"abc"})", {"clip 3 1/2 abc"}},
      {R"({"t":"lock"})", {"post lock"}},
      {R"({"t":"audio","on":true})", {"audio true"}},
      {R"({"t":"quality","q":"sharp"})", {"quality sharp"}},
      {R"({"t":"sysinfo"})", {"spawn", "sysinfo"}},
      {R"({"t":"refresh"})", {"refresh"}},
      {R"({"t":"ack","seq":4294967295})", {"ack 4294967295"}},
      {R"({"t":"formats","want":["deflate","x"]})", {"formats deflate x"}},
      {R"({"t":"formats","want":"deflate"})", {}},
      {R"({"t":"release"})", {"releaseAll"}},
      {R"({"t":"elevate"})", {"elevate"}},
      {R"({"t":"monitor","i":-1})", {"monitor -1"}},
      {R"({"t":"privacy","block":true,"black":false})", {"privacy true false"}},
      {R"({"t":"netwatch","on":true})", {"netwatch true"}},
      {R"({"t":"typestop"})", {"typestop"}},
      {R"({"t":"recording","on":false})", {"recording false"}},
      {R"({"t":"wallpaper","on":true})", {"spawn", "plain true"}},
      {R"({"t":"bogus","x":1})", {}},
      {R"({"x":1})", {}},
      {R"({"t":"mm","x":true})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.msg), c.want) << c.msg;
}

TEST_F(InputTest, SasErrorComesBackAsNotice) {
  in->sasFails = true;
  EXPECT_THAT(send(R"({"t":"cad"})"), ElementsAre("sas", "notice no se pudo enviar Ctrl+Alt+Supr"));
}

TEST_F(InputTest, FeaturesWithoutOwnerAreIgnored) {
  InputTarget bare;
  bare.input = in;
  for (const char* m :
       {R"({"t":"type","text":"x"})", R"({"t":"chars","text":"x"})", R"({"t":"clip","id":1})",
        R"({"t":"audio","on":true})", R"({"t":"privacy","block":true})", R"({"t":"sysinfo"})",
        R"({"t":"netwatch","on":true})", R"({"t":"wallpaper","on":true})", R"({"t":"quality"})",
        R"({"t":"monitor"})", R"({"t":"view"})", R"({"t":"refresh"})", R"({"t":"lock"})",
        R"({"t":"elevate"})", R"({"t":"typestop"})", R"({"t":"recording"})", R"({"t":"cad"})"}) {
    onInput(bare, m);
  }
  EXPECT_THAT(in->take(), ElementsAre("sas"));
  onInput(bare, R"({"t":"mm","x":3,"y":4})");  // no mapping yet: the point as it is
  EXPECT_THAT(in->take(), ElementsAre("move 3 4"));
}

TEST_F(InputTest, ViewOnlyKeepsOnlyWatching) {
  viewOnly = true;
  for (const char* m :
       {R"({"t":"md","x":1,"y":1})", R"({"t":"kd","code":"KeyA"})", R"({"t":"type","text":"x"})",
        R"({"t":"cad"})", R"({"t":"privacy","block":true,"black":true})", R"({"t":"lock"})",
        R"({"t":"wallpaper","on":true})", R"({"t":"mm"})", R"({"t":"elevate"})",
        R"({"t":"clip","id":1})", R"({"t":"typestop"})"}) {
    EXPECT_THAT(send(m), IsEmpty()) << m;
  }
  EXPECT_THAT(send(R"({"t":"view","w":800,"h":600})"), ElementsAre("view 800 600"));
  EXPECT_THAT(send(R"({"t":"monitor","i":1})"), ElementsAre("monitor 1"));
  EXPECT_THAT(send(R"({"t":"refresh"})"), ElementsAre("refresh"));
  EXPECT_THAT(send(R"({"t":"ack","seq":7})"), ElementsAre("ack 7"));
  EXPECT_THAT(send(R"({"t":"quality","q":"fast"})"), ElementsAre("quality fast"));
  EXPECT_THAT(send(R"({"t":"release"})"), ElementsAre("releaseAll"));
}

TEST_F(InputTest, LocalPriorityHoldsBackPointerKeysAndTypingOnly) {
  local = true;
  for (const char* m :
       {R"({"t":"mm","x":1,"y":1})", R"({"t":"md","b":0})", R"({"t":"mu"})",
        R"({"t":"mw","dy":120})", R"({"t":"kd","code":"KeyA"})", R"({"t":"ku","code":"KeyA"})",
        R"({"t":"type","text":"x"})", R"({"t":"chars","text":"x"})"}) {
    EXPECT_THAT(send(m), IsEmpty()) << m;
  }
  EXPECT_THAT(send(R"({"t":"quality","q":"auto"})"), ElementsAre("quality auto"));
  EXPECT_THAT(send(R"({"t":"monitor","i":0})"), ElementsAre("monitor 0"));
  EXPECT_THAT(send(R"({"t":"release"})"), ElementsAre("releaseAll"));
  local = false;
  EXPECT_THAT(send(R"({"t":"kd","code":"KeyA"})"), ElementsAre("key KeyA down"));
}

TEST_F(InputTest, OnlyRealUseCountsAsActivity) {
  for (const char* m :
       {R"({"t":"quality","q":"fast"})", R"({"t":"view","w":1,"h":1})", R"({"t":"release"})",
        R"({"t":"netwatch"})", R"({"t":"sysinfo"})", R"({"t":"privacy"})", R"({"t":"recording"})",
        R"({"t":"audio"})", R"({"t":"wallpaper"})", R"({"t":"ack","seq":1})", "not json"}) {
    send(m);
    EXPECT_EQ(touches, 0) << m;
  }
  send(R"({"t":"mm","x":1,"y":2})");
  EXPECT_EQ(touches, 1);
  send(R"({"t":"monitor","i":0})");
  send(R"({"t":"refresh"})");
  EXPECT_EQ(touches, 3);
  // Counted before the filters: a view-only technician moving the mouse is not idle either.
  viewOnly = true;
  send(R"({"t":"kd","code":"KeyA"})");
  EXPECT_EQ(touches, 4);
}

TEST_F(InputTest, ViewerSizeIsClamped) {
  EXPECT_THAT(send(R"({"t":"view","w":100000,"h":-5})"), ElementsAre("view 16384 0"));
  EXPECT_THAT(send(R"({"t":"view","w":16384,"h":1})"), ElementsAre("view 16384 1"));
  EXPECT_THAT(send(R"({"t":"view","w":16385,"h":0})"), ElementsAre("view 16384 0"));
  EXPECT_THAT(send(R"({"t":"view","w":9223372036854775807,"h":-9223372036854775807})"),
              ElementsAre("view 16384 0"));
}

TEST_F(InputTest, PicturePixelsMapToTheCentreOfTheirDesktopBlock) {
  map = {.originX = -1920, .originY = 0, .scaleX = 2, .scaleY = 2};
  EXPECT_THAT(send(R"({"t":"mm","x":10,"y":20})"), ElementsAre("move -1899 41"));
  EXPECT_THAT(send(R"({"t":"md","x":0,"y":0,"b":0})"),
              ElementsAre("move -1919 1", "button 0 down"));
  // 3840 desktop pixels sent as 1280: scale 3, centre offset 1.5 truncated.
  map = {.originX = 0, .originY = 0, .scaleX = 3, .scaleY = 3};
  EXPECT_THAT(send(R"({"t":"mm","x":1279,"y":0})"), ElementsAre("move 3838 1"));
}

TEST(ToDesktop, OutOfRangePointsSaturateInsteadOfWrapping) {
  const DesktopMapping m{.originX = 0, .originY = -100, .scaleX = 2.5, .scaleY = 2.5};
  constexpr auto big = std::numeric_limits<std::int64_t>::max();
  auto [x, y] = toDesktop(m, big, -big);
  EXPECT_EQ(x, std::numeric_limits<int>::max());
  EXPECT_EQ(y, std::numeric_limits<int>::min());
  auto [ix, iy] = toDesktop({}, std::int64_t(1) << 40, 5);
  EXPECT_EQ(ix, std::numeric_limits<int>::max());
  EXPECT_EQ(iy, 5);
}

TEST_F(InputTest, AButtonNumberBeyondIntIsNoLeftClick) {
  // 2^32 would wrap to 0 (left) if narrowed blindly.
  EXPECT_THAT(
      send(R"({"t":"md","x":0,"y":0,"b":4294967296})"),
      ElementsAre("move 0 0", fmt::format("button {} down", std::numeric_limits<int>::max())));
  EXPECT_THAT(send(R"({"t":"monitor","i":4294967296})"),
              ElementsAre(fmt::format("monitor {}", std::numeric_limits<int>::max())));
}

// Every pointer and key injection reports its result; a button press after a refused move is
// still tried, and the move's failure is the one reported.
TEST_F(InputTest, InjectionResultsReachTheTarget) {
  std::vector<std::string> results;
  t.injectionResult = [&](const base::Status& st) {
    results.push_back(st ? "ok" : st.error().text());
  };
  for (const char* m : {R"({"t":"mm","x":1,"y":2})", R"({"t":"kd","code":"KeyA"})",
                        R"({"t":"quality","q":"fast"})"}) {
    (void)send(m);
  }
  EXPECT_THAT(results, ElementsAre("ok", "ok")) << "settings are no injection";
  results.clear();
  in->injectError = "la pantalla X no admite entrada simulada";
  EXPECT_THAT(send(R"({"t":"md","x":1,"y":2,"b":0})"), ElementsAre("move 1 2", "button 0 down"));
  (void)send(R"({"t":"mw","dy":120})");
  (void)send(R"({"t":"ku","code":"KeyA"})");
  EXPECT_THAT(results, ElementsAre("la pantalla X no admite entrada simulada",
                                   "la pantalla X no admite entrada simulada",
                                   "la pantalla X no admite entrada simulada"));
}

}  // namespace
}  // namespace tolvo::app
