// Remote typing: the machine types a technician's text for him. A "type" text (up to 20,000
// characters) is typed at a steady pace by a task of its own, with progress reports and a stop;
// "chars" pieces (short texts or single named keys) are queued per peer and typed in order.
//
// Only one "type" text runs at a time on the whole machine: the busy flag lives in the root
// session's TypingState, which additional technicians share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/platform.h"

namespace tolvo::app {

inline constexpr std::size_t kMaxTypeChars = 20000;  // code points of one "type" text
inline constexpr std::chrono::milliseconds kTypePause{12};
// Progress reports are sent only when more than this has passed since the previous one.
inline constexpr std::chrono::milliseconds kTypedEvery{250};
inline constexpr std::size_t kMaxCharsChars = 500;  // code points of one "chars" text
inline constexpr std::size_t kCharsQueueSize = 256;
inline constexpr std::chrono::milliseconds kCharsPause{4};

// The refusals of a "type" text, as the technician reads them.
inline constexpr std::string_view kTypeUnsupported = "este equipo no lo admite";
inline constexpr std::string_view kTypeTooLong = "texto demasiado largo (máximo 20.000 caracteres)";
inline constexpr std::string_view kTypeBusy = "ya se está escribiendo otro texto";

// The root session's typing flags.
struct TypingState {
  std::atomic<bool> busy{false};  // a "type" text is being typed
  std::atomic<bool> stop{false};  // the technician (or the local user's priority) asked to stop
};

// One queued "chars" message.
struct CharsItem {
  std::string text;
  std::string code;  // a key code name ("Enter"); when set, only that key is pressed
};

// What typing needs of its peer and App.
struct TypingLinks {
  std::shared_ptr<platform::Input> input;  // the platform's; its typer() types characters
  TypingState* state = nullptr;            // the root session's; outlives every task started here
  // {"t":"typed",...} to this peer on "input".
  std::function<void(const base::Json&)> send;
  // Runs a task on a thread its owner joins. The token stops when the peer closes or the
  // session ends. False when the owner no longer starts tasks.
  std::function<bool(std::function<void(std::stop_token)>)> spawn;
  std::shared_ptr<base::TimeSource> clock;  // null: the steady clock
  base::LoggerPtr log;           // null: nothing is logged
  // The result of each character typed (null: not reported).
  std::function<void(const base::Status&)> injected;
};

// The typing of one peer. Its tasks keep what they use alive themselves, so this object may go
// before they end.
class PeerTyping {
 public:
  explicit PeerTyping(TypingLinks links);

  // The input message "type": refused at once with a final "typed" carrying `error` when this
  // machine cannot type characters, the text is too long or another text is being typed;
  // otherwise typed by a task of its own, and this returns at once.
  void typeText(std::string_view text);
  // The input message "chars": queued without waiting for the peer's worker (started on the
  // earliest call). Over-long, empty and queue-full messages are dropped.
  void queueChars(std::string_view text, std::string_view code);

 private:
  struct Shared;
  // The typing task of one "type" text; `busy` is given back on every way out.
  static void typeTask(Shared& s, const std::u32string& chars, std::stop_token peerGone);
  // The worker of this peer's "chars" queue, until the peer closes.
  static void charsLoop(Shared& s, base::BoundedQueue<CharsItem>& q, std::stop_token peerGone);

  std::shared_ptr<Shared> s_;
};

}  // namespace tolvo::app
