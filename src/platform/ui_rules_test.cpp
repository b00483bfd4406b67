/*
 * Holds the portable window rules to tables of inputs and expected results: pills, recording
 * markers, initials, chat text, feedback trimming and layout metrics. The expected metrics are
 * spelt out as sums, so that a wrong margin or gap shows up as one wrong term. The last test sends
 * lines through ChatOutbox on a real TaskSet with a receiver that is slow once, and then tries
 * again after the tasks are closed.
 */
#include "platform/ui_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timefmt.h"

namespace tolvo::platform::ui {
namespace {

// A text that matches no rule, the empty one included, gets "En sesión", so that pill is the
// fallback and not a match of its own.
TEST(StatusPill, EarliestMatchingRuleWinsWithoutRegardToCase) {
  const Pill ended{"Sesión terminada", 0x56697F, 0xEEF3F9};
  const Pill connecting{"Conectando", 0x9A5600, 0xFFF4E0};
  const Pill inSession{"En sesión", 0x1E7F4F, 0xE3F4EB};
  struct Case {
    const char* status;
    Pill want;
  } cases[] = {
      {"Conexión inestable, reintentando…", connecting},
      {"Ana López ha salido de la sesión.", ended},
      {"ANA LÓPEZ HA SALIDO DE LA SESIÓN.", ended},  // upper-case accented letters too
      // Both markers: the ended rule comes first.
      {"Ana ha salido de la sesión. Esperando a otro técnico", ended},
      {"Conectando con el servidor…", connecting},
      {"Esperando al técnico", connecting},
      {"El técnico se ha desconectado", connecting},
      {"Espera un momento", connecting},
      {"Ana (Quesna) está conectado a este equipo\npara darte soporte de forma remota.", inSession},
      {"", inSession},
      {"● Esta sesión se está grabando", inSession},
  };
  for (const Case& c : cases) EXPECT_EQ(statusPill(c.status), c.want) << c.status;
}

// nullopt is not the same as false: a reconnection notice that arrives during a recording must not
// switch the recording pill off.
TEST(RecordingChange, MarkersAreExactAndOtherTextsLeaveThePillAlone) {
  struct Case {
    const char* status;
    std::optional<bool> want;
  } cases[] = {
      {"● Esta sesión se está grabando", true},
      {"La grabación de la sesión ha terminado.", false},
      {"Conexión inestable, reintentando…", std::nullopt},
      {"● ESTA SESIÓN SE ESTÁ GRABANDO", std::nullopt},  // case matters here
      {"LA GRABACIÓN DE LA SESIÓN HA TERMINADO.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recordingChange(c.status), c.want) << c.status;
}

TEST(SplitStatus, HeadlineBeforeTheFirstLineFeedAndTrimmedDetail) {
  struct Case {
    const char* status;
    const char* headline;
    const char* detail;
  } cases[] = {
      {"solo titular", "solo titular", ""},
      {"titular\n  detalle  \n", "titular", "detalle"},
      {"titular\n   ", "titular", ""},
      {"a\nb\nc", "a", "b\nc"},
  };
  for (const Case& c : cases) {
    const StatusLines got = splitStatus(c.status);
    EXPECT_EQ(got.headline, c.headline) << c.status;
    EXPECT_EQ(got.detail, c.detail) << c.status;
  }
}

// The limit counts letters, not words: in "ßigrid otto" the first word already gives "SS", so
// "otto" adds nothing.
TEST(Initials, UpToTwoUpperCaseInitials) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"ana maría lópez", "AM"},
      {"Ana", "A"},
      {"   ", "?"},
      {"", "?"},
      {"  élodie\t\túrsula  ", "ÉÚ"},
      {"ßigrid otto", "SS"},  // an upper-casing into two letters gives both
      {"łukasz żak", "ŁŻ"},
      {"дмитрий иванов", "ДИ"},
      {"3com soporte", "3S"},
      {"ana\u00A0maría", "AM"},  // no-break space separates words too
  };
  for (const Case& c : cases) EXPECT_EQ(initials(c.name), c.want) << c.name;
}

TEST(ChatPlain, OneLinePerMessageWithSenderTimeAndWindowsLineBreaks) {
  using namespace std::chrono;
  // 09:05 local time on some day, whatever this machine's zone.
  const auto midnightUtc = sys_days{year{2026} / 3 / 14};
  // Reads h:m as if it were UTC and takes the zone's offset away: one hour east of UTC, 09:05
  // becomes 08:05 UTC, which shows as 09:05 on the local clock.
  auto local = [&](int h, int m) {
    const auto guess = midnightUtc + hours(h) + minutes(m);
    return guess - seconds(base::localOffsetSeconds(guess));
  };
  const std::vector<ChatMsg> msgs = {
      {"Ana López", "hola", false, local(9, 5)},
      {"Tú", "dos\nlíneas", true, local(23, 59)},
      {"Ana López", "ya\r\nvale", false, local(0, 0)},
  };
  EXPECT_EQ(chatPlain(msgs),
            "Ana López (09:05): hola\r\n"
            "Tú (23:59): dos\r\nlíneas\r\n"
            "Ana López (00:00): ya\r\nvale\r\n");
  EXPECT_EQ(chatPlain({}), "");
}

TEST(CheckFeedback, TrimsAndNamesTheEarliestEmptyField) {
  struct Case {
    const char *name, *company, *comment;
    std::optional<FeedbackField> want;
  } cases[] = {
      {"Ana", "Quesna", "Muy bien", std::nullopt},
      {"  ", "", "", FeedbackField::Name},
      {"Ana", " \t ", "Muy bien", FeedbackField::Company},
      {"Ana", "Quesna", "\r\n", FeedbackField::Comment},
      {"", "Quesna", "", FeedbackField::Name},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkFeedback(c.name, c.company, c.comment).firstEmpty, c.want) << c.name;
  }
  // Only the ends are trimmed: the break between "uno" and "dos" survives as "\r\n" until lfOnly
  // shortens it.
  const FeedbackCheck got = checkFeedback("  Ana López ", " Quesna\t", "\r\nuno\r\ndos\r\n ");
  EXPECT_EQ(got.name, "Ana López");
  EXPECT_EQ(got.company, "Quesna");
  EXPECT_EQ(got.comment, "uno\r\ndos");
  EXPECT_EQ(lfOnly(got.comment), "uno\ndos");
  // Only whole "\r\n" pairs change; the lone "\r" between b and c stays.
  EXPECT_EQ(lfOnly("a\r\n\r\nb\rc\n"), "a\n\nb\rc\n");
}

// The button widths go in already scaled, so they must not grow with the DPI. At 96 DPI the narrow
// set needs 18 + 72 + 8 + 100 + 8 + 16 + 150 + 18 = 390, less than the minimum of 460, so the
// minimum decides.
TEST(SessionMetrics, ScalesEveryValueAndKeepsTheMinimumWidth) {
  const std::vector<int> narrow = {72, 100};
  struct Case {
    int dpi;
    int minWidth, btnTop, clientH;
  } cases[] = {
      {96, 460, 52 + 14 + 60 + 10, 36 + 136 + 16},
      {144, 690, 78 + 21 + 90 + 15, 54 + 204 + 24},
      {0, 460, 136, 188},   // unknown DPI: no scaling
      {72, 460, 136, 188},  // never below the 96-DPI size
  };
  for (const Case& c : cases) {
    const SessionMetrics m = sessionMetrics(c.dpi, narrow, 150);
    EXPECT_EQ(m.clientW, c.minWidth) << c.dpi;
    EXPECT_EQ(m.btnTop, c.btnTop) << c.dpi;
    EXPECT_EQ(m.clientH, c.clientH) << c.dpi;
    EXPECT_EQ(m.leftX.size(), 2u);
    EXPECT_EQ(m.leftX[0], scaleForDpi(18, c.dpi));
    EXPECT_EQ(m.leftX[1], scaleForDpi(18, c.dpi) + 72 + scaleForDpi(8, c.dpi));
    EXPECT_EQ(m.rightX, m.clientW - scaleForDpi(18, c.dpi) - 150);
  }
  // Wide buttons (the hidden folder button counts too) widen the window past the minimum.
  const std::vector<int> wide = {120, 200};
  const SessionMetrics m = sessionMetrics(96, wide, 220);
  // The sum is 608, past the 460 minimum, which puts the right button at 608 - 18 - 220 = 370.
  EXPECT_EQ(m.clientW, 18 + 120 + 8 + 200 + 8 + 16 + 220 + 18);
  EXPECT_EQ(m.rightX, m.clientW - 18 - 220);
}

TEST(ChatOutbox, LinesLeaveInTheOrderGivenWhenTheEngineIsSlowAndWhenItIsNot) {
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  std::atomic<int> inside{0}, most{0};
  base::TaskSet tasks;
  ChatOutbox box;
  auto deliver = [&](const std::string& line) {
    // inside counts the deliveries running at this moment and most keeps its peak; two drains
    // overlapping would push it to 2.
    most = std::max(most.load(), ++inside);
    // The first line keeps the engine busy while the others are given.
    if (line == "0") std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
      std::lock_guard l(mu);
      got.push_back(line);
    }
    --inside;
  };
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    want.push_back(std::to_string(i));
    ASSERT_TRUE(box.send(want.back(), deliver, tasks));
    // The pause outlasts the first line's 150 ms, so the queue runs empty and the later lines need
    // a new drain.
    if (i == 25) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drained meanwhile
  }
  // Waits about two seconds at most; lines that never arrive then fail the comparison below
  // instead of hanging the test.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(mu);
      if (got.size() == want.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joining first lets got be read without its lock, and it closes the set, which the refusal
  // checked at the end depends on.
  tasks.joinAll();
  EXPECT_EQ(got, want);
  EXPECT_EQ(most, 1) << "one line at a time";
  // Once the owner's tasks are closed no drain can start: said, and nothing kept.
  EXPECT_FALSE(box.send("tarde", deliver, tasks));
}

}  // namespace
}  // namespace tolvo::platform::ui
