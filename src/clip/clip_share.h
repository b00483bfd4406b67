// Shared clipboard text between this machine and its technicians. Text travels as "clip"
// messages cut into parts; the local clipboard is watched by its change counter, and a write
// made for a technician is remembered so that the watcher does not send it back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace tolvo::clip {

inline constexpr std::chrono::milliseconds kPollEvery{500};
inline constexpr std::size_t kPartCodePoints = 8000;
inline constexpr std::size_t kMaxLocalCodePoints = 1u << 20;
inline constexpr std::int64_t kMaxParts = 133;
inline constexpr std::size_t kMaxIncomingBytes = 4u << 20;

inline constexpr std::string_view kTooLongNotice =
    "El texto copiado en el equipo es demasiado largo para el portapapeles compartido (máx. 1 "
    "millón de caracteres).";
inline constexpr std::string_view kPasteFailed = "No se ha podido pegar: ";

// The root session's clipboard state, shared by every technician's peer.
struct ClipState {
  std::mutex mu;             // guards ignore and started; held during every local write
  std::uint32_t ignore = 0;  // the counter the latest local write produced
  bool started = false;      // the watcher runs
  std::atomic<std::int64_t> next{0};
};

// `text` cut into parts of 8,000 code points (none for an empty text).
std::vector<std::string> splitParts(std::string_view text);

// The "clip" messages of one text with the next id of `state`.
std::vector<base::Json> clipMessages(ClipState& state, std::string_view text);

// The incoming text of one peer, assembled part by part.
class ClipIn {
 public:
  // One "clip" message; the whole text once its last part has arrived. Parts that do not fit
  // (out of range, another id, out of order) are ignored; a text that grows past 4 MiB is
  // dropped.
  std::optional<std::string> add(std::int64_t id, std::int64_t part, std::int64_t of,
                                 std::string_view text);

 private:
  std::int64_t id_ = 0;
  std::int64_t n_ = -1;  // the part expected next; -1: nothing is being assembled
  std::string buf_;
};

// Writes a technician's text to the local clipboard under `state.mu` and remembers the
// counter the write produced. The failure is returned for the technician's notice.
base::Status setClipboard(platform::Clipboard& board, ClipState& state, std::string_view text);

// What the watcher reaches of its session.
struct WatchLinks {
  std::shared_ptr<platform::Clipboard> board;
  ClipState* state = nullptr;  // outlives the watch
  // Sends the text to every technician who receives the clipboard.
  std::function<void(const std::string& text)> share;
  // A notice to every technician.
  std::function<void(const std::string& text)> noticeAll;
  std::shared_ptr<base::TimeSource> clock;
  base::LoggerPtr log;
  // The counter of the text present when sharing began, read by whoever starts the watch: the
  // watching thread may start late, and a copy made meanwhile is a change to send.
  std::optional<std::uint32_t> since;
};

// Polls the local clipboard every 500 ms until `st` stops; the text present at the start
// (`since`, or the counter when the watch begins) is not sent.
void watch(const WatchLinks& links, std::stop_token st);

// Line breaks as the clipboards of the two systems keep them.
std::string toLineFeeds(std::string_view text);  // CR LF becomes LF
std::string toCrLf(std::string_view text);       // every line break becomes CR LF
std::string withoutNul(std::string_view text);   // NUL characters removed

}  // namespace tolvo::clip
