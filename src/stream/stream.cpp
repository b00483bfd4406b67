#include "stream/stream.h"

#include <algorithm>
#include <condition_variable>

#include "base/sync.h"

namespace tolvo::stream {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTile = 64;
constexpr auto kMonitorCheck = 2s;
constexpr auto kRelayCheck = 2s;
constexpr auto kPerfEvery = 2s;
constexpr int kMaxView = 16384;

int clampView(std::int64_t v) {
  return v < 1 ? 0 : int(std::min<std::int64_t>(v, kMaxView));
}

}  // namespace

// ---- performance report -----------------------------------------------------------------

std::optional<base::Json> PerfStats::add(TimePoint now, std::chrono::nanoseconds cap,
                                         std::chrono::nanoseconds enc, std::int64_t bytes,
                                         bool sentRuns, int fullW, int fullH, int w, int h) {
  if (!start_) start_ = now;
  ++loops_;
  cap_ += cap;
  enc_ += enc;
  bytes_ += bytes;
  if (sentRuns) ++frames_;
  const auto elapsed = now - *start_;
  if (elapsed < kPerfEvery) return std::nullopt;
  const double secs = std::chrono::duration<double>(elapsed).count();
  auto ms = [&](std::chrono::nanoseconds total) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(total).count();
    return double(us) / 1000.0 / double(loops_);
  };
  base::Json msg{{"t", "perf"},
                 {"fps", double(frames_) / secs},
                 {"cap", ms(cap_)},
                 {"enc", ms(enc_)},
                 {"kbps", double(bytes_) * 8.0 / 1000.0 / secs},
                 {"fullW", fullW},
                 {"fullH", fullH},
                 {"w", w},
                 {"h", h}};
  *this = PerfStats{};
  start_ = now;
  return msg;
}

// ---- per-peer state ---------------------------------------------------------------------

PeerStream::PeerStream(StreamLinks links) : links_(std::move(links)) {
  if (!links_.clock) links_.clock = base::steadyTime();
  if (!links_.log) links_.log = base::discardLogger();
  if (links_.screen) mons_.update(links_.screen->monitors());
}

PeerStream::~PeerStream() = default;

Quality PeerStream::currentQuality() const {
  return effectiveQuality(mode_.load(), relay_.load());
}

void PeerStream::setQuality(std::string_view name) {
  auto mode = parseQualityMode(name);
  if (!mode) return;
  if (mode_.exchange(*mode) == *mode) return;
  qualityChanged_ = true;
  links_.log->info("calidad de imagen", {{"calidad", qualityModeName(*mode)}});
  announceEco();
}

void PeerStream::checkRelay() {
  const std::string pair = links_.selectedPair ? links_.selectedPair() : std::string();
  if (pair.empty()) return;
  const bool relayed = pair.find("relay") != std::string::npos;
  if (relay_.exchange(relayed) != relayed) {
    links_.log->info("ruta de la sesión", {{"pareja", pair}, {"relay", relayed}});
    qualityChanged_ = true;
  }
  announceEco();
}

void PeerStream::watchRelay(std::stop_token stop) {
  const base::Cancel ended(stop, links_.done);
  while (links_.clock->sleep(kRelayCheck, ended.token())) checkRelay();
}

void PeerStream::announceEco() {
  if (!links_.hasInput || !links_.hasInput()) return;
  const QualityMode m = mode_.load();
  const int state = relay_.load() && (m == QualityMode::Unset || m == QualityMode::Auto) ? 2 : 1;
  if (ecoSent_.exchange(state) == state) return;
  if (links_.sendJSON) links_.sendJSON({{"t", "eco"}, {"on", state == 2}, {"kbps", kEcoKbps}});
}

void PeerStream::setView(std::int64_t w, std::int64_t h) {
  viewW_ = clampView(w);
  viewH_ = clampView(h);
}

void PeerStream::acknowledge(std::int64_t seq) {
  if (seq < 0 || seq > std::int64_t(UINT32_MAX)) return;
  acked_ = std::uint32_t(seq);
  paced_ = true;
}

void PeerStream::askFormats(const std::vector<std::string>& want) {
  base::Json on = base::Json::array();
  auto asked = [&](std::string_view f) {
    return std::find(want.begin(), want.end(), f) != want.end();
  };
  if (asked("deflate")) {
    deflate_ = true;
    on.push_back("deflate");
  }
  if (asked("copy")) {
    copy_ = true;
    on.push_back("copy");
  }
  if (links_.sendJSON) links_.sendJSON({{"t", "formats"}, {"on", on}});
}

void PeerStream::setPlain(bool on) {
  if (!links_.plain) return;
  std::lock_guard lock(plainMu_);
  if (on == plainHeld_) return;
  if (on && links_.done.stop_requested()) return;
  plainHeld_ = on;
  if (on) {
    links_.plain->acquire();
  } else {
    links_.plain->release();
  }
}

bool PeerStream::checkMonitors() {
  if (!links_.screen) return false;
  if (!mons_.update(links_.screen->monitors())) return false;
  if (links_.sendJSON) links_.sendJSON(mons_.message());
  refresh_ = true;
  return true;
}

void PeerStream::selectMonitor(int i) {
  mons_.select(i);
  refresh_ = true;
  if (links_.sendJSON) links_.sendJSON(mons_.message());
}

void PeerStream::run(FrameSink& sink, std::stop_token stop) {
  // Ends on the caller's token and on the peer's own.
  const base::Cancel ended(stop, links_.done);
  const std::stop_token st = ended.token();

  StreamLoop loop(*this, sink);
  base::TimeSource& clock = *links_.clock;
  while (!st.stop_requested()) {
    const auto wait = loop.nextWake() - clock.now();
    bool poked = false;
    if (wait > 0ns) {
      if (!sleepOrPoke(wait, st, poked)) break;
    } else {
      std::lock_guard lock(wakeMu_);
      poked = std::exchange(poked_, false);
    }
    if (st.stop_requested()) break;
    if (poked) loop.watch(clock.now());
    if (!loop.step()) break;
  }
}

void PeerStream::poke() {
  std::lock_guard lock(wakeMu_);
  poked_ = true;
  if (sleeper_) sleeper_->request_stop();
}

bool PeerStream::sleepOrPoke(std::chrono::nanoseconds d, std::stop_token st, bool& poked) {
  std::stop_source wake;
  std::stop_callback link(st, [&] { wake.request_stop(); });
  bool already;
  {
    std::lock_guard lock(wakeMu_);
    already = poked_;
    if (!already) sleeper_ = &wake;
  }
  if (!already) links_.clock->sleep(d, wake.get_token());
  {
    std::lock_guard lock(wakeMu_);
    sleeper_ = nullptr;
    poked = std::exchange(poked_, false);
  }
  return !st.stop_requested();
}

// ---- the loop ---------------------------------------------------------------------------

StreamLoop::StreamLoop(PeerStream& peer, FrameSink& sink)
    : p_(peer),
      sink_(sink),
      clock_(*peer.links_.clock),
      q_(peer.currentQuality()),
      enc_(kTile, q_.normal, q_.pngColors) {
  if (q_.maxKbps > 0) limiter_ = std::make_unique<Limiter>(q_.maxKbps);
  if (p_.links_.screen) {
    viewer_.emplace(*p_.links_.screen);
    enc_.Shared = &p_.links_.screen->runs();
  }
  const auto now = clock_.now();
  lastCheck_ = now;
  next_ = onBeat(now + q_.interval);
}

bool StreamLoop::shared() const {
  return p_.links_.screen && p_.links_.screen->viewers() > 1;
}

// With other viewers of the screen, ticks fall on whole multiples of the interval, so viewers
// of one profile capture for the same tick and share what they encode.
StreamLoop::TimePoint StreamLoop::onBeat(TimePoint t) const {
  if (!shared()) return t;
  const auto off = t.time_since_epoch() % q_.interval;
  return off == TimePoint::duration::zero() ? t : t - off + q_.interval;
}

StreamLoop::TimePoint StreamLoop::beatOf(TimePoint t) const {
  return t - t.time_since_epoch() % q_.interval;
}

StreamLoop::TimePoint StreamLoop::nextWake() const {
  return watching_ ? std::min(next_, nextPoll_) : next_;
}

void StreamLoop::watch(TimePoint now) {
  watching_ = true;
  watchUntil_ = now + kWatchAfterInput;
  nextPoll_ = now;
}

bool StreamLoop::step() {
  const auto now = clock_.now();
  if (now >= next_) return tick();
  if (!watching_ || now < nextPoll_) return true;
  if (now > watchUntil_) {
    watching_ = false;
    return true;
  }
  // Frames stay at least one interval apart: a change right after a frame waits for that.
  if (lastFrame_ && now - *lastFrame_ < q_.interval) {
    nextPoll_ = *lastFrame_ + q_.interval;
    return true;
  }
  nextPoll_ = now + kWatchStep;
  if (p_.links_.screen && viewer_ && !p_.links_.screen->mayHaveChanged(*viewer_)) return true;
  return tick(true);
}

// Like a ticker whose channel holds one tick: when a tick ran late, the latest missed tick is due
// at once and the others are dropped; the schedule keeps its phase.
void StreamLoop::advanceTicker(TimePoint now) {
  next_ += q_.interval;
  if (next_ < now) next_ = now - (now - next_) % q_.interval;
  next_ = onBeat(next_);
}

// The frame the technician's viewer needs of `area`.
std::pair<int, int> StreamLoop::target(const platform::Rect& area) const {
  auto [fw, fh] = frameSize(area.width(), area.height(), p_.viewW_.load(), p_.viewH_.load());
  if (q_.halveOver > 0 && q_.halveOver < fw) {
    fh = std::max(1, int(std::int64_t(fh) * q_.halveOver / fw));
    fw = q_.halveOver;
  }
  return {fw, fh};
}

bool StreamLoop::holds(const platform::Rect& area, int fw, int fh) const {
  const bool copy = fw >= area.width() && fh >= area.height();
  return frameW_ > 0 && frameW_ == (copy ? area.width() : fw) &&
         frameH_ == (copy ? area.height() : fh);
}

std::uint32_t StreamLoop::unacknowledged() const {
  if (!p_.paced_.load()) return 0;
  // Modulo 2^32, like the numbers; an acknowledgement of a frame not sent yet counts as all.
  const std::uint32_t d = enc_.Seq() - p_.acked_.load();
  return d > UINT32_MAX / 2 ? 0 : d;
}

bool StreamLoop::tick(bool early) {
  const auto now = clock_.now();
  if (!early) advanceTicker(now);

  // Nothing drawn since this stream's last frame, of the size still wanted: that frame stands.
  // Asking the screen is cheap; asking the channel crosses to the engine's thread, so a still
  // screen with nothing left to refine asks the channel only now and then.
  bool still = false;
  if (!early && !full_ && viewer_ && p_.links_.screen && !p_.refresh_.load() &&
      !p_.qualityChanged_.load()) {
    const platform::Rect area = p_.mons_.area();
    const auto [fw, fh] = target(area);
    if (holds(area, fw, fh)) {
      // A screen still for a while is asked less often; what input draws is looked for at
      // once anyway (watch), so only changes nobody here caused can come a little later.
      const bool slow =
          stillSince_ && now - *stillSince_ >= kSlowCheckAfter && unasked_ + 1 < kSlowCheckTicks;
      if (slow) {
        ++unasked_;
        still = true;
      } else {
        unasked_ = 0;
        still = !p_.links_.screen->mayHaveChanged(*viewer_);
      }
    }
  }
  if (!still) {
    stillSince_.reset();
  } else if (!stillSince_) {
    stillSince_ = now;
  }
  if (still && !enc_.HasReducedTiles() && now - lastSinkCheck_ < kQuietSinkCheck &&
      now - lastCheck_ <= kMonitorCheck) {
    if (auto report = perf_.add(now, {}, {}, 0, false, p_.mons_.area().width(),
                                p_.mons_.area().height(), frameW_, frameH_)) {
      if (p_.links_.sendJSON) p_.links_.sendJSON(*report);
    }
    ++idle_;
    return true;
  }
  lastSinkCheck_ = now;

  if (!sink_.open()) return false;
  const std::uint64_t buffered = sink_.bufferedAmount();
  if (buffered > kSkipBuffered) return true;
  // A viewer behind by two frames gets the picture of the tick after it catches up, not one
  // taken now: what waits is the capture, so what it sees is never older than that.
  if (unacknowledged() >= kMaxUnacknowledged) return true;

  if (now - lastCheck_ > kMonitorCheck) {
    p_.checkMonitors();
    lastCheck_ = now;
  }

  const bool refresh = p_.refresh_.exchange(false);
  if (p_.qualityChanged_.exchange(false)) {
    q_ = p_.currentQuality();
    enc_.Quality = q_.normal;
    enc_.PNGColors = q_.pngColors;
    next_ = onBeat(now + q_.interval);
    limiter_ = q_.maxKbps > 0 ? std::make_unique<Limiter>(q_.maxKbps) : nullptr;
    full_ = true;
  } else {
    full_ = full_ || refresh;
  }
  // What came in meanwhile (a refresh, another quality, other monitors) needs a capture.
  const platform::Rect area = p_.mons_.area();
  const auto [fw, fh] = target(area);
  // A refinement re-reads the last frame, which is only kept when it was copied.
  still = still && !full_ && holds(area, fw, fh) && (!direct_ || !enc_.HasReducedTiles());

  if (!limiterReady(limiter_.get(), now) || !p_.links_.screen) return true;

  const auto capStart = clock_.now();
  SharedScreen::Lease lease;  // held to the end of the tick when the frame is the screen's
  base::Result<platform::Image> img = buf_.image();
  if (still) {
    // Nothing changed; kept engaged so that its storage is reused.
    if (changes_) {
      changes_->clear();
    } else {
      changes_.emplace();
    }
    // With the frame read from the screen, nothing is left to refine (see above): the encoder
    // reads no pixel.
    if (direct_) img = platform::Image{frameW_, frameH_, {}};
  } else {
    // A tick on the schedule may take another viewer's capture for the same beat; one that
    // looks for the effect of input must see the screen as it is now.
    std::optional<TimePoint> beat;
    if (!early) beat = beatOf(now);
    img = p_.links_.screen->captureInto(buf_, area, fw, fh, viewer_ ? &*viewer_ : nullptr,
                                        &changes_, &lease, beat);
    if (img) {
      direct_ = lease.held();
      frameW_ = img->w;
      frameH_ = img->h;
    }
  }
  const auto capEnd = clock_.now();
  if (!img || img->w <= 0 || img->h <= 0) return true;

  p_.mons_.setMapping(
      {area.x0, area.y0, double(area.width()) / img->w, double(area.height()) / img->h});

  if (p_.deflate_.load()) enc_.Deflate = true;
  if (p_.copy_.load()) enc_.Copy = true;
  const bool busy = buffered > kBusyBuffered || busy_ > 0 || limiterLow(limiter_.get());
  const int jpegQuality = busy ? q_.busy : 0;
  const bool refine = buffered == 0 && idle_ > 2;
  auto emit = [this](std::span<const std::uint8_t> msg) { return sink_.send(msg); };
  std::optional<std::span<const codec::Rect>> hints;
  if (changes_) hints = std::span<const codec::Rect>(*changes_);
  codec::EncodeResult r;
  if (!(still && direct_)) {
    const codec::ImageView view{img->pix.data(), img->w, img->h, 0, img->bgrx};
    r = enc_.EncodeWith(view, full_, jpegQuality, refine, emit, hints,
                        viewer_ ? viewer_->frame() : 0);
  }
  lease.release();
  const auto encEnd = clock_.now();
  if (!r.status) {
    p_.links_.log->warn("envío de pantalla", {{"err", r.status.error()}});
    return false;
  }

  if (auto report = perf_.add(encEnd, capEnd - capStart, encEnd - capEnd, r.bytes, r.runs > 0,
                              area.width(), area.height(), img->w, img->h)) {
    if (p_.links_.sendJSON) p_.links_.sendJSON(*report);
  }
  limiterSpend(limiter_.get(), r.bytes);
  busy_ = r.bytes > kBigFrame ? kBusyFrames : std::max(busy_ - 1, 0);
  if (r.runs == 0) {
    ++idle_;
  } else if (!r.refined) {
    idle_ = 0;
  }
  if (r.runs > 0) {
    lastFrame_ = encEnd;
    if (early) next_ = onBeat(std::max(next_, now + q_.interval));
  }
  full_ = false;
  return true;
}

}  // namespace tolvo::stream
