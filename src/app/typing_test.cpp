// Remote typing: "type" texts and "chars" pieces against a recording input, on a clock that
// moves only when the typing sleeps (20,000 characters run in no time), then through whole
// sessions: the main and an additional technician sharing one typing state, and local priority.
#include "app/typing.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <list>

#include "app/session_fixture.h"
#include "base/task_set.h"
#include "base/text.h"

namespace tolvo::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Time that passes only in sleep(): each pause moves it on by exactly its length.
class StepClock final : public base::TimeSource {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t_.load()));
  }
  bool sleep(std::chrono::nanoseconds d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    t_ += d.count();
    slept_ += d.count();
    return !st.stop_requested();
  }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }

 private:
  std::atomic<std::int64_t> t_{1'000'000'000};
  std::atomic<std::int64_t> slept_{0};
};

// Holds the typist at one character until the test lets it go.
class Gate {
 public:
  // Blocks the `n`-th character (0-based) typed from now on.
  void holdAt(std::size_t n) {
    std::lock_guard l(mu_);
    at_ = n;
    reached_ = false;
    open_ = false;
  }
  void pass(std::size_t index) {
    std::unique_lock l(mu_);
    if (index != at_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  bool waitReached() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return reached_; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t at_ = SIZE_MAX;  // guarded by mu_
  bool reached_ = false;       // guarded by mu_
  bool open_ = true;           // guarded by mu_
};

// Records keys and characters as text ("rune ñ", "key Enter down"); offers character typing
// unless `withTyper` is false.
class TypingInput final : public platform::Input, public platform::Typer {
 public:
  explicit TypingInput(bool withTyper = true) : withTyper_(withTyper) {}
  base::Status mouseMove(int, int) override { return base::ok(); }
  base::Status mouseButton(int, bool) override { return base::ok(); }
  base::Status wheel(int, int) override { return base::ok(); }
  base::Status key(std::string_view code, bool down) override {
    add("key " + std::string(code) + (down ? " down" : " up"));
    return base::ok();
  }
  void releaseAll() override { add("releaseAll"); }
  base::Status sas() override { return base::ok(); }
  base::Status lock() override { return base::ok(); }
  Typer* typer() override { return withTyper_ ? this : nullptr; }
  base::Status typeRune(char32_t ch) override {
    gate.pass(runeCount_++);
    std::string s = "rune ";
    base::appendUtf8(s, ch);
    std::lock_guard l(mu_);
    runes_ += ch;
    calls_.push_back(std::move(s));
    if (!runeError_.empty()) return base::fail(runeError_);
    return base::ok();
  }
  // From now on every character is refused with `error`.
  void failRunes(std::string error) {
    std::lock_guard l(mu_);
    runeError_ = std::move(error);
  }

  void add(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::size_t size() {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  std::u32string runes() {
    std::lock_guard l(mu_);
    return runes_;
  }

  Gate gate;

 private:
  std::string runeError_;  // guarded by mu_
  const bool withTyper_;
  std::atomic<std::size_t> runeCount_{0};
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::u32string runes_;            // guarded by mu_
};

// One message to the technician and the clock's time when it left.
struct Sent {
  base::Json msg;
  std::chrono::steady_clock::time_point at;
};

class TypingTest : public ::testing::Test {
 protected:
  // One technician's peer: its typing, what it was sent, and its close.
  struct TestPeer {
    base::Cancel done;
    Inbox<Sent> sent;
    std::unique_ptr<PeerTyping> typing;

    // The next final "typed" message, skipping progress reports.
    std::optional<base::Json> final(std::vector<Sent>* progress = nullptr) {
      while (auto s = sent.pop()) {
        if (s->msg.value("end", false)) return s->msg;
        if (progress) progress->push_back(*s);
      }
      return std::nullopt;
    }
  };

  TestPeer& peer(std::shared_ptr<TypingInput> in = nullptr) {
    auto& p = peers.emplace_back();
    p.typing = std::make_unique<PeerTyping>(TypingLinks{
        .input = in ? in : input,
        .state = &state,
        .send =
            [this, &p](const base::Json& j) {
              p.sent.push({j, clock->now()});
            },
        .spawn =
            [this, &p](std::function<void(std::stop_token)> f) {
              return tasks.spawn([f = std::move(f), gone = p.done.token()](std::stop_token own) {
                base::Cancel both(gone);
                std::stop_callback link(own, [&] { both.stop(); });
                f(both.token());
              });
            },
        .clock = clock,
        .log = log,
        .injected =
            [this](const base::Status& st) {
              std::lock_guard l(logMu);
              results.push_back(st ? std::string("ok") : st.error().text());
            },
    });
    return p;
  }

  std::string logs() {
    std::lock_guard l(logMu);
    return logText;
  }

  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  std::shared_ptr<TypingInput> input = std::make_shared<TypingInput>();
  TypingState state;
  std::mutex logMu;
  std::string logText;  // guarded by logMu
  std::vector<std::string> results;  // each typed character's result; guarded by logMu
  base::LoggerPtr log = base::textLogger([this](std::string_view line) {
    std::lock_guard l(logMu);
    logText += line;
  });
  std::list<TestPeer> peers;
  base::TaskSet tasks;  // declared last: its tasks are joined before the peers they report to go
};

// A text of `n` code points mixing ASCII, Spanish letters, the euro sign, an emoji and line ends.
std::u32string mixedText(std::size_t n) {
  const std::u32string pattern = U"año ñandú €😀\tfin\n";
  std::u32string out;
  while (out.size() < n) out += pattern;
  out.resize(n);
  return out;
}

TEST_F(TypingTest, TwentyThousandCharactersAreTypedOneMoreIsRefused) {
  auto& p = peer();
  const std::u32string text = mixedText(kMaxTypeChars);
  p.typing->typeText(base::toUtf8(text));
  std::vector<Sent> progress;
  auto fin = p.final(&progress);
  ASSERT_TRUE(fin);
  EXPECT_EQ(
      *fin,
      (base::Json{
          {"t", "typed"}, {"done", 20000}, {"total", 20000}, {"end", true}, {"stopped", false}}));
  EXPECT_TRUE(input->runes() == text) << "every character, in order";
  EXPECT_EQ(clock->slept(), kTypePause * 20000);

  // Reports come just after every 250 ms of typing: never closer, never a pause later.
  ASSERT_GT(progress.size(), 900u);
  auto prevAt = std::chrono::steady_clock::time_point{};
  std::int64_t prevDone = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& m = progress[i].msg;
    EXPECT_EQ(m["t"], "typed");
    EXPECT_EQ(m["total"], 20000);
    EXPECT_FALSE(m.contains("end"));
    EXPECT_GT(m["done"].get<std::int64_t>(), prevDone);
    prevDone = m["done"].get<std::int64_t>();
    if (i > 0) {
      EXPECT_GT(progress[i].at - prevAt, kTypedEvery) << i;
      EXPECT_LE(progress[i].at - prevAt, kTypedEvery + kTypePause) << i;
    }
    prevAt = progress[i].at;
  }
  EXPECT_TRUE(eventually([&] { return !state.busy; }));
  EXPECT_THAT(logs(), HasSubstr("msg=\"escribiendo texto del técnico\" caracteres=20000"));

  // One code point more (an emoji counts as one) is refused before anything is typed.
  p.typing->typeText(base::toUtf8(mixedText(kMaxTypeChars) + U"😀"));
  auto refused = p.final();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (base::Json{{"t", "typed"},
                                  {"end", true},
                                  {"error", "texto demasiado largo (máximo 20.000 caracteres)"}}));
  EXPECT_EQ(input->runes().size(), 20000u);
  EXPECT_FALSE(state.busy);
}

TEST_F(TypingTest, OneTextAtATimeForEveryTechnician) {
  auto& ana = peer();
  auto& luis = peer();
  input->gate.holdAt(1);
  ana.typing->typeText("hola");
  ASSERT_TRUE(input->gate.waitReached());

  const base::Json busy{
      {"t", "typed"}, {"end", true}, {"error", "ya se está escribiendo otro texto"}};
  luis.typing->typeText("otro");
  EXPECT_EQ(luis.final(), busy);
  ana.typing->typeText("otro");  // the same technician is refused too
  EXPECT_EQ(ana.final(), busy);

  input->gate.open();
  auto fin = ana.final();
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["done"], 4);
  EXPECT_EQ((*fin)["stopped"], false);
  EXPECT_TRUE(input->runes() == U"hola") << "the refused texts typed nothing";

  // Once it is over, the other technician's text is typed.
  EXPECT_TRUE(eventually([&] { return !state.busy; }));
  luis.typing->typeText("sí");
  auto his = luis.final();
  ASSERT_TRUE(his);
  EXPECT_EQ((*his)["total"], 2);
  EXPECT_EQ((*his)["stopped"], false);
}

TEST_F(TypingTest, StopEndsTheTextAtTheNextCharacter) {
  auto& p = peer();
  input->gate.holdAt(4);
  p.typing->typeText("abcdefghij");
  ASSERT_TRUE(input->gate.waitReached());
  state.stop = true;  // what "typestop" (or the local user taking over) does
  input->gate.open();
  auto fin = p.final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(
      *fin,
      (base::Json{{"t", "typed"}, {"done", 5}, {"total", 10}, {"end", true}, {"stopped", true}}));
  EXPECT_TRUE(input->runes() == U"abcde");
  EXPECT_TRUE(eventually([&] { return !state.busy; }));

  // The next text starts with the stop cleared.
  p.typing->typeText("xy");
  auto next = p.final();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["done"], 2);
  EXPECT_EQ((*next)["stopped"], false);
}

TEST_F(TypingTest, PeerThatClosesEndsItsTextSilently) {
  auto& p = peer();
  input->gate.holdAt(2);
  p.typing->typeText("abcdef");
  ASSERT_TRUE(input->gate.waitReached());
  p.done.stop();
  input->gate.open();
  EXPECT_TRUE(eventually([&] { return !state.busy; })) << "busy is given back";
  EXPECT_TRUE(eventually([&] { return (tasks.running() == 0); }));
  EXPECT_TRUE(input->runes() == U"abc") << "nothing after the character in progress";
  while (auto s = p.sent.pop(50ms)) EXPECT_FALSE(s->msg.contains("end")) << s->msg;

  // The machine is free for another technician.
  auto& other = peer();
  other.typing->typeText("z");
  auto fin = other.final();
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["done"], 1);
}

TEST_F(TypingTest, WithoutCharacterTypingTheMachineSaysSo) {
  auto& p = peer(std::make_shared<TypingInput>(false));
  p.typing->typeText("hola");
  EXPECT_EQ(p.final(),
            (base::Json{{"t", "typed"}, {"end", true}, {"error", "este equipo no lo admite"}}));
  EXPECT_FALSE(state.busy);
}

TEST_F(TypingTest, CharsTypeLettersLineFeedsTabsAndNamedKeys) {
  auto& p = peer();
  struct Case {
    std::string text, code;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"a\n", "", {"rune a", "key Enter down", "key Enter up"}},
      {"xyz", "Tab", {"key Tab down", "key Tab up"}},  // the code alone counts
      {"\t", "", {"key Tab down", "key Tab up"}},
      {"", "", {}},  // nothing to do: dropped
      {"ñ€😀", "", {"rune ñ", "rune €", "rune 😀"}},
      {"", "Escape", {"key Escape down", "key Escape up"}},
      {std::string(501, 'a'), "", {}},  // too long: dropped whole
      {std::string(500, 'b'), "", std::vector<std::string>(500, "rune b")},
  };
  std::vector<std::string> want;
  std::size_t pauses = 0;
  for (const auto& c : cases) {
    p.typing->queueChars(c.text, c.code);
    want.insert(want.end(), c.want.begin(), c.want.end());
    if (c.code.empty() && !c.want.empty()) pauses += base::countCodePoints(c.text);
  }
  ASSERT_TRUE(eventually([&] { return input->size() >= want.size(); }));
  EXPECT_THAT(input->calls(), ElementsAreArray(want));
  // 4 ms after each character, none for named keys.
  EXPECT_TRUE(eventually([&] { return clock->slept() >= kCharsPause * pauses; }));
  EXPECT_EQ(clock->slept(), kCharsPause * pauses);
  EXPECT_NE(tasks.running(), 0u) << "the worker waits for more while the peer is there";
  p.done.stop();
  EXPECT_TRUE(eventually([&] { return (tasks.running() == 0); })) << "and ends with its peer";
  EXPECT_FALSE(p.sent.pop(0ms).has_value()) << "chars are never answered";
}

// A character the desktop refuses is reported like any refused key, for both ways of typing.
TEST_F(TypingTest, EveryTypedCharacterReportsItsResult) {
  auto& p = peer();
  p.typing->queueChars("ab", "");
  ASSERT_TRUE(eventually([&] { return input->size() >= 2; }));
  input->failRunes("la pantalla X no acepta la entrada simulada");
  p.typing->typeText("cd");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(logMu);
    return results.size() >= 4;
  }));
  std::lock_guard l(logMu);
  EXPECT_THAT(results, ElementsAre("ok", "ok", "la pantalla X no acepta la entrada simulada",
                                   "la pantalla X no acepta la entrada simulada"));
}

TEST_F(TypingTest, CharsWithoutCharacterTypingStillPressKeys) {
  auto in = std::make_shared<TypingInput>(false);
  auto& p = peer(in);
  p.typing->queueChars("a\nb", "");
  p.typing->queueChars("", "Backspace");
  ASSERT_TRUE(eventually([&] { return in->size() >= 4; }));
  EXPECT_THAT(in->calls(), ElementsAre("key Enter down", "key Enter up", "key Backspace down",
                                       "key Backspace up"));
}

TEST_F(TypingTest, CharsQueueHoldsTwoHundredFiftySixPieces) {
  auto& p = peer();
  input->gate.holdAt(0);
  p.typing->queueChars("x", "");
  ASSERT_TRUE(input->gate.waitReached());  // the worker took "x" and is typing it
  for (int i = 0; i < 300; ++i) p.typing->queueChars("y", "");
  p.typing->queueChars("z", "");  // the queue is full: dropped too
  input->gate.open();
  ASSERT_TRUE(eventually([&] { return input->runes().size() >= 257; }));
  p.typing->queueChars("z", "");
  ASSERT_TRUE(eventually([&] { return input->runes().ends_with(U"z"); }));
  EXPECT_TRUE(input->runes() == U"x" + std::u32string(256, U'y') + U"z");
}

// ---- through the session --------------------------------------------------------------------

class TypingSession : public SessionFixture {
 public:
  void SetUp() override {
    SessionFixture::SetUp();
    realInput = typist;
  }
  void TearDown() override {
    typist->gate.open();
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
  }
  // The next final "typed" on a channel, skipping progress reports.
  static std::optional<base::Json> finalTyped(FakeChannel& ch) {
    while (auto j = ch.nextOf("typed")) {
      if (j->value("end", false)) return j;
    }
    return std::nullopt;
  }
  std::shared_ptr<TypingInput> typist = std::make_shared<TypingInput>();
};

TEST_F(TypingSession, AdditionalTechnicianSharesTheMainTypingState) {
  cfg.Unattended = true;
  start();
  auto mainPeer = welcomePresent();
  ASSERT_TRUE(mainPeer);
  auto in = openInput(*mainPeer);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], true);

  typist->gate.holdAt(1);
  in->receive(R"({"t":"type","text":"hola"})");
  ASSERT_TRUE(typist->gate.waitReached());

  conn->send({{"type", "extra-tech"}, {"token", "tok-luis"}, {"techName", "Luis"}});
  auto luis = server.conns.pop();
  ASSERT_TRUE(luis);
  ASSERT_TRUE((*luis)->next());  // his auth
  (*luis)->send({{"type", "welcome"}, {"peerPresent", true}});
  auto luisPeer = rtc->peers.pop();
  ASSERT_TRUE(luisPeer);
  ASSERT_TRUE((*luis)->nextOf("offer"));  // his channels are wired by then
  auto his = openInput(**luisPeer);
  ASSERT_TRUE(his->nextOf("hello"));

  // His text waits for nobody: it is refused while Ana's runs, and his "typestop" stops hers.
  his->receive(R"({"t":"type","text":"otro"})");
  EXPECT_EQ(
      finalTyped(*his),
      (base::Json{{"t", "typed"}, {"end", true}, {"error", "ya se está escribiendo otro texto"}}));
  his->receive(R"({"t":"typestop"})");
  typist->gate.open();
  auto hers = finalTyped(*in);
  ASSERT_TRUE(hers);
  EXPECT_EQ((*hers)["stopped"], true);
  EXPECT_LT((*hers)["done"].get<int>(), 4);
  EXPECT_EQ((*hers)["total"], 4);

  // Then his own text and pieces go through, and the reports are his.
  ASSERT_TRUE(eventually([&] { return typist->runes().size() == 2; }));
  his->receive(R"({"t":"type","text":"ok"})");
  auto mine = finalTyped(*his);
  ASSERT_TRUE(mine);
  EXPECT_EQ(
      *mine,
      (base::Json{{"t", "typed"}, {"done", 2}, {"total", 2}, {"end", true}, {"stopped", false}}));
  EXPECT_FALSE(in->nextOf("typed", 100ms)) << "Ana gets none of his reports";
  his->receive(R"({"t":"chars","text":"a\n"})");
  ASSERT_TRUE(eventually([&] { return typist->size() >= 7; }));
  EXPECT_THAT(typist->calls(), ElementsAre("rune h", "rune o", "rune o", "rune k", "rune a",
                                           "key Enter down", "key Enter up"));
  EXPECT_THAT(logs(), HasSubstr("msg=\"escribiendo texto del técnico\" caracteres=2 tecnico=Luis"));
  ui->pressEnd();
  ASSERT_TRUE(waitEnd());
}

TEST_F(TypingSession, LocalUserTakesOverTypingStopsAndIsHeldBack) {
  auto fakeLocal = std::make_shared<FakeLocal>();
  local = fakeLocal;
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->nextOf("hello"));

  typist->gate.holdAt(2);
  in->receive(R"({"t":"type","text":"abcdef"})");
  ASSERT_TRUE(typist->gate.waitReached());
  fakeLocal->on = true;
  auto loc = in->nextOf("local");
  ASSERT_TRUE(loc);
  EXPECT_EQ((*loc)["on"], true);
  typist->gate.open();
  auto fin = finalTyped(*in);
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["stopped"], true);
  EXPECT_EQ((*fin)["done"], 3);

  // While the person at the desk has priority, typing messages are dropped unanswered.
  in->receive(R"({"t":"type","text":"xyz"})");
  in->receive(R"({"t":"chars","text":"q"})");
  fakeLocal->on = false;
  loc = in->nextOf("local");
  ASSERT_TRUE(loc);
  EXPECT_EQ((*loc)["on"], false);
  in->receive(R"({"t":"type","text":"k"})");
  fin = finalTyped(*in);
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["total"], 1) << "the held-back text never started";
  EXPECT_TRUE(typist->runes() == U"abck");
  ui->pressEnd();
  ASSERT_TRUE(waitEnd());
}

TEST_F(TypingSession, WithoutCharacterTypingHelloSaysNoAndTypeIsRefused) {
  realInput = nullptr;  // the fixture's FakeInput types no characters
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], false);
  in->receive(R"({"t":"type","text":"hola"})");
  EXPECT_EQ(finalTyped(*in),
            (base::Json{{"t", "typed"}, {"end", true}, {"error", "este equipo no lo admite"}}));
  in->receive(R"({"t":"chars","code":"Enter"})");
  EXPECT_TRUE(eventually([&] { return input->keys.load() == 2; })) << "keys still work";
  ui->pressEnd();
  ASSERT_TRUE(waitEnd());
}

}  // namespace
}  // namespace tolvo::app::testing
