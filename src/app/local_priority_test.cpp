// Local-user priority driven through a fake local input monitor: the technician's input is held
// back through the input channel, held keys are released on the change, and the technician is
// told.
#include "app/local_priority.h"

#include <gmock/gmock.h>

#include <mutex>
#include <thread>

#include "app/input_channel.h"
#include "app/sleep_time_test.h"

namespace tolvo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FakeLocal final : public platform::LocalInput {
 public:
  bool active(std::chrono::nanoseconds window) override {
    std::lock_guard l(mu);
    windows.push_back(window);
    return busy;
  }
  void set(bool b) {
    std::lock_guard l(mu);
    busy = b;
  }
  std::size_t calls() {
    std::lock_guard l(mu);
    return windows.size();
  }
  std::mutex mu;
  bool busy = false;                              // guarded by mu
  std::vector<std::chrono::nanoseconds> windows;  // guarded by mu
};

// Records the technician's injected input; only what this test looks at.
class RecordingInput final : public platform::Input {
 public:
  base::Status mouseMove(int x, int y) override {
    add("move " + std::to_string(x) + " " + std::to_string(y));
    return base::ok();
  }
  base::Status mouseButton(int, bool) override {
    add("button");
    return base::ok();
  }
  base::Status wheel(int, int) override {
    add("wheel");
    return base::ok();
  }
  base::Status key(std::string_view code, bool down) override {
    add("key " + std::string(code) + (down ? " down" : " up"));
    return base::ok();
  }
  void releaseAll() override { add("releaseAll"); }
  base::Status sas() override { return base::ok(); }
  base::Status lock() override { return base::ok(); }
  void add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
};

class LocalTest : public ::testing::Test {
 protected:
  LocalPriorityLinks links() {
    LocalPriorityLinks l;
    l.local = local;
    l.input = input;
    l.stopTyping = [this] { ++typingStops; };
    l.hasInput = [this] { return hasInput; };
    l.sendJSON = [this](const base::Json& j) {
      std::lock_guard g(mu);
      sent.push_back(base::dumpJson(j));
    };
    l.log = base::textLogger([this](std::string_view line) {
      std::lock_guard g(mu);
      logged.emplace_back(line);
    });
    return l;
  }
  std::vector<std::string> takeSent() {
    std::lock_guard g(mu);
    return std::exchange(sent, {});
  }

  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>();
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>();
  std::atomic<int> typingStops = 0;
  bool hasInput = true;
  std::mutex mu;
  std::vector<std::string> sent;    // guarded by mu
  std::vector<std::string> logged;  // guarded by mu
};

TEST(LocalWindow, NegativeIsOffZeroIsTwoSeconds) {
  EXPECT_EQ(localWindow(-1ns), 0ns);
  EXPECT_EQ(localWindow(0ns), 2s);
  EXPECT_EQ(localWindow(500ms), 500ms);
}

TEST_F(LocalTest, TheLocalUserTakesAndGivesBackPriority) {
  LocalPriority lp(links(), 0ns);
  ASSERT_TRUE(lp.enabled());
  InputTarget t;
  t.input = input;
  t.localPriority = [&] { return lp.refresh(); };
  std::vector<std::string> qualities;
  t.setQuality = [&](std::string_view q) { qualities.emplace_back(q); };

  onInput(t, R"({"t":"kd","code":"KeyA"})");
  EXPECT_THAT(input->take(), ElementsAre("key KeyA down"));
  EXPECT_THAT(takeSent(), IsEmpty()) << "no change, no message";

  // The person at the desk starts typing while the technician holds KeyA.
  local->set(true);
  onInput(t, R"({"t":"mm","x":5,"y":6})");
  EXPECT_THAT(input->take(), ElementsAre("releaseAll")) << "the move is held back";
  EXPECT_EQ(typingStops, 1);
  EXPECT_THAT(takeSent(), ElementsAre(R"({"on":true,"t":"local"})"));
  EXPECT_TRUE(lp.on());

  onInput(t, R"({"t":"kd","code":"KeyB"})");
  onInput(t, R"({"t":"type","text":"hola"})");
  onInput(t, R"({"t":"quality","q":"fast"})");
  EXPECT_THAT(input->take(), IsEmpty()) << "no second release while it stays on";
  EXPECT_THAT(takeSent(), IsEmpty());
  EXPECT_EQ(typingStops, 1);
  EXPECT_THAT(qualities, ElementsAre("fast")) << "settings still apply";

  local->set(false);
  onInput(t, R"({"t":"mm","x":5,"y":6})");
  EXPECT_THAT(input->take(), ElementsAre("move 5 6"));
  EXPECT_THAT(takeSent(), ElementsAre(R"({"on":false,"t":"local"})"));
  EXPECT_EQ(typingStops, 1) << "giving priority back stops nothing";

  std::lock_guard g(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], HasSubstr("prioridad del usuario local"));
  EXPECT_THAT(logged[0], HasSubstr("cede=true"));
  EXPECT_THAT(logged[1], HasSubstr("cede=false"));
  EXPECT_THAT(local->windows, ::testing::Each(2s));
}

TEST_F(LocalTest, WithoutAnInputChannelNothingIsSentButKeysAreStillReleased) {
  hasInput = false;
  LocalPriority lp(links(), 1s);
  local->set(true);
  EXPECT_TRUE(lp.refresh());
  EXPECT_THAT(input->take(), ElementsAre("releaseAll"));
  EXPECT_THAT(takeSent(), IsEmpty());
  EXPECT_THAT(local->windows, ElementsAre(1s));
}

TEST_F(LocalTest, NegativeWindowTurnsItOffEntirely) {
  LocalPriority lp(links(), -1ns);
  local->set(true);
  EXPECT_FALSE(lp.enabled());
  EXPECT_FALSE(lp.refresh());
  std::stop_source stop;
  testing::SleepTime never([](auto, auto) -> bool {
    ADD_FAILURE() << "no watcher runs";
    return false;
  });
  lp.watch(stop.get_token(), never);
  EXPECT_EQ(local->calls(), 0u);

  InputTarget t;
  t.input = input;
  t.localPriority = [&] { return lp.refresh(); };
  onInput(t, R"({"t":"kd","code":"KeyA"})");
  EXPECT_THAT(input->take(), ElementsAre("key KeyA down"));
  EXPECT_THAT(takeSent(), IsEmpty());
}

TEST_F(LocalTest, NoLocalMonitorMeansNoPriority) {
  auto l = links();
  l.local = nullptr;
  LocalPriority lp(std::move(l), 0ns);
  EXPECT_FALSE(lp.enabled());
  EXPECT_FALSE(lp.refresh());
}

TEST_F(LocalTest, TheWatcherNoticesWithoutAnyTechnicianInput) {
  LocalPriority lp(links(), 0ns);
  std::stop_source done;
  int polls = 0;
  std::vector<std::chrono::nanoseconds> waits;
  testing::SleepTime time([&](std::chrono::nanoseconds d, std::stop_token) {
    waits.push_back(d);
    if (++polls == 3) local->set(true);
    if (polls == 6) done.request_stop();
    return polls < 6;
  });
  lp.watch(done.get_token(), time);
  EXPECT_EQ(local->calls(), 5u);
  EXPECT_THAT(waits, ::testing::Each(250ms));
  EXPECT_THAT(takeSent(), ElementsAre(R"({"on":true,"t":"local"})"));
  EXPECT_THAT(input->take(), ElementsAre("releaseAll"));
}

TEST_F(LocalTest, TheWatcherEndsWhenThePeerCloses) {
  LocalPriority lp(links(), 0ns);
  std::stop_source done;
  std::jthread w([&] { lp.watch(done.get_token()); });
  while (local->calls() < 2) std::this_thread::sleep_for(10ms);
  local->set(true);
  while (!lp.on()) std::this_thread::sleep_for(10ms);
  done.request_stop();
  w.join();
  EXPECT_THAT(takeSent(), ElementsAre(R"({"on":true,"t":"local"})"));
}

}  // namespace
}  // namespace tolvo::app
