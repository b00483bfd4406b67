#include "clip/clip_share.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/text.h"

namespace tolvo::clip {
namespace {

using namespace std::chrono_literals;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(ClipParts, AreCutAtEightThousandCodePoints) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, four bytes
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> codePoints;  // of each part
  } cases[] = {
      {"empty", "", {}},
      {"exactly 8000", repeat("a", 8000), {8000}},
      {"8001", repeat("a", 8001), {8000, 1}},
      {"8000 emoji are one part", repeat(emoji, 8000), {8000}},
      {"emoji at the cut stays whole", repeat("a", 7999) + emoji + "b", {8000, 1}},
      {"three parts", repeat("é", 16001), {8000, 8000, 1}},
  };
  for (const auto& c : cases) {
    auto parts = splitParts(c.text);
    ASSERT_EQ(parts.size(), c.codePoints.size()) << c.name;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(base::isValidUtf8(parts[i])) << c.name << " part " << i;
      EXPECT_EQ(base::countCodePoints(parts[i]), c.codePoints[i]) << c.name << " part " << i;
      joined += parts[i];
    }
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

TEST(ClipParts, MessagesTakeNewIdsAndReassembleWhole) {
  ClipState state;
  const std::string text = repeat("ab\xF0\x9F\x98\x80\n", 250000);  // 1,000,000 code points
  auto first = clipMessages(state, "hola");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            (base::Json{{"t", "clip"}, {"id", 1}, {"part", 0}, {"of", 1}, {"text", "hola"}}));
  auto msgs = clipMessages(state, text);
  ASSERT_EQ(msgs.size(), 125u);
  ClipIn in;
  std::optional<std::string> got;
  for (const auto& m : msgs) {
    EXPECT_EQ(m["id"], 2);
    EXPECT_EQ(m["of"], 125);
    ASSERT_FALSE(got) << "finished before the last part";
    got = in.add(m["id"], m["part"], m["of"], m["text"].get<std::string>());
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
}

struct Part {
  std::int64_t id, part, of;
  std::string text;
};

TEST(ClipIn, KeepsOnlyWholeTextsInOrder) {
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::vector<std::string> texts;  // what reaches the clipboard, in order
  } cases[] = {
      {"one part", {{7, 0, 1, "hola"}}, {"hola"}},
      {"two parts", {{7, 0, 2, "ho"}, {7, 1, 2, "la"}}, {"hola"}},
      {"of 134 is ignored", {{7, 0, 134, "x"}}, {}},
      {"of 133 is accepted", {{7, 0, 133, "x"}}, {}},
      {"of 0 is ignored", {{7, 0, 0, "x"}}, {}},
      {"part past of is ignored", {{7, 0, 1, "a"}, {7, 1, 1, "b"}}, {"a"}},
      {"negative part is ignored", {{7, -1, 1, "x"}}, {}},
      {"part 1 without part 0", {{7, 1, 2, "la"}}, {}},
      {"another id in the middle", {{7, 0, 2, "ho"}, {8, 1, 2, "xx"}, {7, 1, 2, "la"}}, {"hola"}},
      {"an out-of-order part is ignored",
       {{7, 0, 3, "a"}, {7, 2, 3, "c"}, {7, 1, 3, "b"}, {7, 2, 3, "c"}},
       {"abc"}},
      {"a new part 0 starts over",
       {{7, 0, 2, "ho"}, {9, 0, 2, "ad"}, {7, 1, 2, "la"}, {9, 1, 2, "iós"}},
       {"adiós"}},
      {"after a whole text a stray last part is ignored",
       {{7, 0, 1, "a"}, {7, 0, 2, "b"}, {7, 1, 2, "c"}, {7, 1, 2, "d"}},
       {"a", "bc"}},
  };
  for (const auto& c : cases) {
    ClipIn in;
    std::vector<std::string> got;
    for (const auto& p : c.parts) {
      if (auto t = in.add(p.id, p.part, p.of, p.text)) got.push_back(*t);
    }
    EXPECT_EQ(got, c.texts) << c.name;
  }
}

TEST(ClipIn, DropsATextThatGrowsPastFourMebibytes) {
  ClipIn in;
  const std::string mib(1u << 20, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(in.add(1, i, 6, mib));
  EXPECT_FALSE(in.add(1, 4, 6, "y"));  // one byte over: dropped
  EXPECT_FALSE(in.add(1, 5, 6, "z"));  // and the rest of it finds nothing to join
  // Exactly 4 MiB is kept.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(in.add(2, i, 4, mib));
  auto whole = in.add(2, 3, 4, mib);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kMaxIncomingBytes);
}

TEST(ClipText, LineBreaksAndNul) {
  struct Case {
    std::string in, lf, crlf, noNul;
  } cases[] = {
      {"a\nb", "a\nb", "a\r\nb", "a\nb"},
      {"a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb", "a\rb", "a\rb", "a\rb"},  // a lone CR is no line break here
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3), "ab"},
      {"\r\n\n", "\n\n", "\r\n\r\n", "\r\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLineFeeds(c.in), c.lf);
    EXPECT_EQ(toCrLf(c.in), c.crlf);
    EXPECT_EQ(withoutNul(c.in), c.noNul);
  }
}

// A clipboard in memory, as a program on the machine would change it.
class MemoryClipboard final : public platform::Clipboard {
 public:
  std::uint32_t seq() override {
    std::lock_guard l(mu);
    return n;
  }
  base::Result<std::string> text() override {
    std::lock_guard l(mu);
    if (broken) return base::fail("roto");
    return value;
  }
  base::Status setText(std::string_view t) override {
    std::lock_guard l(mu);
    if (broken) return base::fail("roto");
    value = t;
    ++n;
    return base::ok();
  }
  std::mutex mu;
  std::uint32_t n = 5;
  std::string value = "ya estaba";
  bool broken = false;
};

class Recorder {
 public:
  void add(std::string s) {
    std::lock_guard l(mu_);
    got_.push_back(std::move(s));
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds d = 3s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class CaptureLog final : public base::Logger {
 public:
  void log(base::Level, std::string_view msg, std::span<const base::Attr> attrs) override {
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + a.value;
    lines.add(line);
  }
  Recorder lines;
};

// The start text is the one present when the watch was asked for: a copy made before the
// watching thread first runs is a change like any other.
TEST(ClipWatch, ACopyBeforeTheWatcherRunsIsSent) {
  auto board = std::make_shared<MemoryClipboard>();
  ASSERT_TRUE(board->setText("antes"));
  ClipState state;
  Recorder shared;
  WatchLinks links{.board = board,
                   .state = &state,
                   .share = [&](const std::string& t) { shared.add(t); },
                   .noticeAll = [](const std::string&) {},
                   .clock = nullptr,
                   .log = nullptr,
                   .since = board->seq()};
  ASSERT_TRUE(board->setText("copiado enseguida"));
  std::jthread w([&](std::stop_token st) { watch(links, st); });
  ASSERT_TRUE(shared.waitFor(1));
  EXPECT_EQ(shared.got()[0], "copiado enseguida");
}

TEST(ClipWatch, SendsLocalChangesButNotItsOwnWritesNorTheStartText) {
  auto board = std::make_shared<MemoryClipboard>();
  ClipState state;
  Recorder shared, notices;
  auto log = std::make_shared<CaptureLog>();
  WatchLinks links{.board = board,
                   .state = &state,
                   .share = [&](const std::string& t) { shared.add(t); },
                   .noticeAll = [&](const std::string& t) { notices.add(t); },
                   .clock = nullptr,
                   .log = log};
  std::jthread w([&](std::stop_token st) { watch(links, st); });

  // A technician's text is written and not sent back.
  ASSERT_TRUE(setClipboard(*board, state, "del técnico"));
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(shared.got().empty()) << "the start text or the technician's text went out";

  // The local user copies, then copies the same text again: both go out.
  ASSERT_TRUE(board->setText("local"));
  ASSERT_TRUE(shared.waitFor(1));
  ASSERT_TRUE(board->setText("local"));
  ASSERT_TRUE(shared.waitFor(2));

  // Empty is not sent; too long gives the notice instead.
  ASSERT_TRUE(board->setText(""));
  ASSERT_TRUE(board->setText(std::string(kMaxLocalCodePoints + 1, 'x')));
  ASSERT_TRUE(notices.waitFor(1));
  EXPECT_EQ(notices.got()[0], kTooLongNotice);
  ASSERT_TRUE(board->setText(std::string(kMaxLocalCodePoints, 'y')));
  ASSERT_TRUE(shared.waitFor(3));

  // A read failure is logged and nothing is sent.
  {
    std::lock_guard l(board->mu);
    board->n++;
    board->broken = true;
  }
  ASSERT_TRUE(log->lines.waitFor(1));
  EXPECT_EQ(log->lines.got()[0], "portapapeles: no se puede leer err=roto");
  w.request_stop();
  w.join();
  auto got = shared.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "local");
  EXPECT_EQ(got[1], "local");
  EXPECT_EQ(got[2].size(), kMaxLocalCodePoints);
  EXPECT_EQ(notices.got().size(), 1u);
}

}  // namespace
}  // namespace tolvo::clip
