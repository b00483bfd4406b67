// The decisions of the session, chat and feedback windows that do not need a window: which pill
// a status shows, the recording markers, the avatar's initials, the plain-text conversation, the
// feedback form's check and the session window's metrics. Portable, so that the Linux tests hold
// them as firmly as the Windows ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_set.h"

namespace tolvo::platform::ui {

// Colours are 0xRRGGBB here; the Windows drawing code swaps red and blue at the last moment.
using Colour = std::uint32_t;

struct Pill {
  std::string label;
  Colour text = 0;
  Colour bg = 0;
  friend bool operator==(const Pill&, const Pill&) = default;
};

// The connection-state pill for a status text, matched without regard to case.
Pill statusPill(std::string_view status);
// The pill shown while the session is recorded.
Pill recordingPill();
// What a status says about recording: true when it started, false when it ended, nullopt when
// the status says neither (the pill keeps its state). Matched exactly, case included.
std::optional<bool> recordingChange(std::string_view status);

// The status split at its earliest line feed: the headline, and the rest trimmed of surrounding
// white space (empty when there is none).
struct StatusLines {
  std::string headline;
  std::string detail;
};
StatusLines splitStatus(std::string_view status);

// Lower-casing of ASCII and of the Latin letters Spanish uses (UTF-8 in, UTF-8 out).
std::string lowerText(std::string_view s);

// Up to two upper-case initials of a name for the chat's avatar; "?" when it has none.
std::string initials(std::string_view name);

// One line of the chat.
struct ChatMsg {
  std::string from;
  std::string text;
  bool mine = false;  // written by the person at this computer
  std::chrono::system_clock::time_point at;
};

// "hh:mm" of a local time, 24-hour clock.
std::string clockText(std::chrono::system_clock::time_point at);
// Line feeds as the Windows edit controls want them ("\r\n"); an existing "\r\n" stays one.
std::string crlf(std::string_view text);
// The whole conversation for a plain edit control: "sender (hh:mm): text\r\n" per message.
std::string chatPlain(std::span<const ChatMsg> msgs);

// The feedback form as the user left it, and what is wrong with it.
enum class FeedbackField { Name, Company, Comment };
struct FeedbackCheck {
  std::string name, company, comment;       // trimmed
  std::optional<FeedbackField> firstEmpty;  // the earliest empty field, if any
};
FeedbackCheck checkFeedback(std::string_view name, std::string_view company,
                            std::string_view comment);
// A comment with every "\r\n" turned into "\n", as it is delivered.
std::string lfOnly(std::string_view text);

inline constexpr const char* kFeedbackFillIn =
    "Para enviarlo, rellena tu nombre y apellidos, tu empresa y el comentario. Si no quieres "
    "dejar ninguno, pulsa «Cerrar».";

// v at `dpi` dots per inch, never below its 96-DPI value.
int scaleForDpi(int v, int dpi);

// Where the session window puts its button row, from the buttons' widths (already scaled).
struct SessionMetrics {
  int clientW = 0, clientH = 0;
  int btnTop = 0;
  std::vector<int> leftX;  // x of each left button
  int rightX = 0;          // x of the right-aligned button
};
SessionMetrics sessionMetrics(int dpi, std::span<const int> leftWidths, int rightWidth);

// The lines the user typed in the chat, given to the engine by one drain task at a time, so that
// they leave in the order typed however long the engine takes over one. Declare it before the
// TaskSet its drains run on, so that they are joined before it goes.
class ChatOutbox {
 public:
  // Queues `line` for `deliver`, starting a drain on `tasks` when none runs. False when no drain
  // could start; the waiting lines are dropped then.
  [[nodiscard]] bool send(std::string line, std::function<void(const std::string&)> deliver,
                          base::TaskSet& tasks);

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool draining_ = false;          // guarded by mu_: a task is giving them
};

}  // namespace tolvo::platform::ui
