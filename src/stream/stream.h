// The screen stream of one peer: capture the watched area, scale it to the technician's viewer,
// encode the changed tiles and send them on the "screen" channel, paced by the quality profile,
// a byte-rate limiter and the channel's send buffer. Also the per-peer state that the input
// handler and the relay watcher change while the stream runs (quality mode, relay route, viewer
// size, refresh request, plain desktop), and the peer's monitor selection.
//
// The stream knows the peer only through the small interfaces below, so that it runs against a
// fake screen, sink and clock in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "stream/frame.h"
#include "stream/limiter.h"
#include "stream/monitors.h"
#include "stream/quality.h"
#include "stream/shared_screen.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "codec/deflate_runs.h"
#include "codec/tile_encoder.h"
#include "platform/platform.h"

namespace tolvo::stream {

// Beyond this much queued in the channel a tick is skipped.
inline constexpr std::uint64_t kSkipBuffered = 786432;  // 768 KiB
// Beyond this much queued a frame goes out at the busy quality.
inline constexpr std::uint64_t kBusyBuffered = 196608;  // 192 KiB
// A frame larger than this keeps the busy quality for the next kBusyFrames frames.
inline constexpr std::int64_t kBigFrame = 409600;
inline constexpr int kBusyFrames = 15;
// A viewer that acknowledges the frames it has drawn has at most this many on their way to it.
inline constexpr std::uint32_t kMaxUnacknowledged = 2;

// The "screen" data channel as the stream uses it.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool open() const = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual base::Status send(std::span<const std::uint8_t> bytes) = 0;
};


// What a peer's stream needs of the peer and its App.
struct StreamLinks {
  std::shared_ptr<SharedScreen> screen;             // the App's shared screen
  std::function<void(const base::Json&)> sendJSON;  // JSON on "input"; dropped while closed
  std::function<bool()> hasInput;                   // the peer has an "input" channel
  std::function<std::string()> selectedPair;        // e.g. "srflx/relay"; empty: none yet
  std::shared_ptr<platform::PlainDesktop> plain;    // the main App's; null: no plain desktop
  std::stop_token done;                             // stopped when the peer closes
  base::LoggerPtr log;
  std::shared_ptr<base::TimeSource> clock;  // null: the steady clock
};

// Frames, time and bytes of the last stretch, reported every 2 s as
// {"t":"perf","fps","cap","enc","kbps","fullW","fullH","w","h"}.
class PerfStats {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One loop that encoded a frame; the report when 2 s have passed since the stretch began.
  std::optional<base::Json> add(TimePoint now, std::chrono::nanoseconds cap,
                                std::chrono::nanoseconds enc, std::int64_t bytes, bool sentRuns,
                                int fullW, int fullH, int w, int h);

 private:
  std::optional<TimePoint> start_;
  std::int64_t frames_ = 0;
  std::int64_t loops_ = 0;
  std::chrono::nanoseconds cap_{0};
  std::chrono::nanoseconds enc_{0};
  std::int64_t bytes_ = 0;
};

class PeerStream {
 public:
  // Reads the initial monitor list from the shared screen.
  explicit PeerStream(StreamLinks links);
  ~PeerStream();
  PeerStream(const PeerStream&) = delete;
  PeerStream& operator=(const PeerStream&) = delete;

  // Runs the stream until `stop`, the channel leaving the open state, or a send/encode error.
  void run(FrameSink& sink, std::stop_token stop);

  // ---- quality (input command "quality", relay watcher)
  // Ignores an unknown mode and the current one; otherwise switches, logs and announces eco.
  void setQuality(std::string_view mode);
  QualityMode mode() const { return mode_.load(); }
  Quality currentQuality() const;
  bool relay() const { return relay_.load(); }
  // Runs checkRelay every 2 s until `stop`.
  void watchRelay(std::stop_token stop);
  void checkRelay();
  void announceEco();

  // ---- viewer and refresh (input commands "view" and "refresh")
  // Each side clamped to 0..16384; below 1 means unknown (0).
  void setView(std::int64_t w, std::int64_t h);
  void requestRefresh() { refresh_ = true; }

  // ---- viewer pacing (input command "ack": the sequence number of the last frame drawn)
  // From the first acknowledgement on, the stream waits for the viewer rather than queueing
  // frames it cannot draw in time; the picture sent when it catches up is the newest.
  void acknowledge(std::int64_t seq);
  bool paced() const { return paced_.load(); }

  // ---- screen formats (input command "formats"): what the viewer can decode beyond the
  // default messages. Grants those this stream has ("deflate": few-colour runs through one
  // deflate stream; "copy": rows that moved go as a Copy message) and answers
  // {"t":"formats","on":[...]}; they take effect from the next frame.
  void askFormats(const std::vector<std::string>& want);
  bool deflate() const { return deflate_.load(); }
  bool copy() const { return copy_.load(); }

  // ---- injected input: the stream looks for its effect at once rather than at the next tick
  void poke();

  // ---- plain desktop (input command "wallpaper"; off when the peer closes)
  void setPlain(bool on);

  // ---- monitors (input command "monitor", the "input" open handler)
  platform::Rect area() const { return mons_.area(); }
  // Re-reads the list; when it changed, sends it and asks for a full frame.
  bool checkMonitors();
  // Selects i (or -1 for all) when valid; asks for a full frame and answers with the list.
  void selectMonitor(int i);
  base::Json monitorsMsg() const { return mons_.message(); }
  const MonitorSelection& monitors() const { return mons_; }

 private:
  friend class StreamLoop;

  StreamLinks links_;
  std::atomic<QualityMode> mode_{QualityMode::Unset};
  std::atomic<bool> qualityChanged_{false};
  std::atomic<bool> relay_{false};
  std::atomic<int> ecoSent_{0};  // 0 nothing announced, 1 economy off, 2 on
  std::atomic<bool> refresh_{false};
  std::atomic<int> viewW_{0};
  std::atomic<int> viewH_{0};
  std::atomic<bool> paced_{false};
  std::atomic<bool> deflate_{false};
  std::atomic<bool> copy_{false};
  std::atomic<std::uint32_t> acked_{0};
  std::mutex plainMu_;
  bool plainHeld_ = false;  // guarded by plainMu_
  MonitorSelection mons_;

  // Sleeps `d` unless stopped or poked; `poked` tells which. False when stopped.
  bool sleepOrPoke(std::chrono::nanoseconds d, std::stop_token st, bool& poked);
  std::mutex wakeMu_;
  std::stop_source* sleeper_ = nullptr;  // guarded by wakeMu_
  bool poked_ = false;                   // guarded by wakeMu_
};

// The stream's steps, one tick at a time (PeerStream::run drives it from the ticker). Owns the
// encoder, the scaled-frame buffer and the counters; used by one thread.
class StreamLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  StreamLoop(PeerStream& peer, FrameSink& sink);

  // When the next tick is due.
  TimePoint nextTick() const { return next_; }
  // When the loop wants to run next: the tick, or sooner while it watches for the effect of
  // injected input.
  TimePoint nextWake() const;
  // One tick at the clock's current time; false when the stream must end. An early tick comes
  // between the ticks of the schedule, for a change that should not wait for the next one.
  bool tick(bool early = false);
  // Input was injected at `now`: look for what it draws every few milliseconds for a while,
  // and send it as soon as the least time between frames allows.
  void watch(TimePoint now);
  // Runs the tick when it is due, else the watch for injected input; false when the stream
  // must end.
  bool step();

  const Quality& quality() const { return q_; }
  const Limiter* limiter() const { return limiter_.get(); }

 private:
  void advanceTicker(TimePoint now);
  // Whether other viewers watch the same screen.
  bool shared() const;
  // `t`, or with other viewers the first beat of the interval at or after it.
  TimePoint onBeat(TimePoint t) const;
  // The beat at or before `t`.
  TimePoint beatOf(TimePoint t) const;
  std::pair<int, int> target(const platform::Rect& area) const;
  // Whether buf_ is a frame of `area` at the size the viewer wants.
  bool holds(const platform::Rect& area, int fw, int fh) const;
  // Frames sent that the viewer has not acknowledged yet (0 for a viewer that does not pace).
  std::uint32_t unacknowledged() const;

  PeerStream& p_;
  FrameSink& sink_;
  base::TimeSource& clock_;
  Quality q_;
  codec::Encoder enc_;
  std::unique_ptr<Limiter> limiter_;
  Frame buf_;
  PerfStats perf_;
  // After buf_, so it goes first: another viewer may read buf_ until this one is unregistered.
  std::optional<SharedScreen::Viewer> viewer_;
  std::optional<std::vector<codec::Rect>> changes_;  // of the latest capture, frame pixels
  // The last frame was read where it lay (the screen's pixels, or another viewer's frame), not
  // copied to buf_.
  bool direct_ = false;
  int frameW_ = 0;       // the last frame's size
  int frameH_ = 0;
  bool full_ = true;
  int busy_ = 0;  // frames left at the busy quality after a big one
  int idle_ = 0;  // frames in a row without change
  TimePoint lastCheck_;
  TimePoint lastSinkCheck_{};
  std::optional<TimePoint> stillSince_;  // the screen has been still since then
  int unasked_ = 0;                      // ticks since the screen was asked whether it changed
  TimePoint next_;
  std::optional<TimePoint> lastFrame_;  // the latest frame that sent tiles
  bool watching_ = false;
  TimePoint watchUntil_;
  TimePoint nextPoll_;
};

// How long, and how often, the stream looks for the effect of injected input.
inline constexpr std::chrono::milliseconds kWatchAfterInput{150};
inline constexpr std::chrono::milliseconds kWatchStep{2};
// How often a still stream still looks at its channel.
inline constexpr std::chrono::milliseconds kQuietSinkCheck{250};
// After this long without change the screen is asked only every third tick.
inline constexpr std::chrono::milliseconds kSlowCheckAfter{1000};
inline constexpr int kSlowCheckTicks = 3;

}  // namespace tolvo::stream
