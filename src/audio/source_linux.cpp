// PulseAudio capture through the threaded main loop: the loop's thread copies each fragment into
// a bounded queue, and `read` waits on the queue with a time limit. The simple API cannot do
// that: its read blocks until its buffer is full, and a suspended sink sends nothing at all.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>

#include "audio/block_queue.h"
#include "audio/source.h"

namespace tolvo::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadWait = 200ms;

// The helper may start without the session's environment; the user's server then still lives
// at its usual place.
std::string serverAddress() {
  if (std::getenv("PULSE_SERVER") || std::getenv("XDG_RUNTIME_DIR")) return {};
  return fmt::format("unix:/run/user/{}/pulse/native", ::getuid());
}

// One connection to the server with its loop thread; everything pulse is touched under the loop
// lock. The callbacks only copy data and signal.
class Connection {
 public:
  ~Connection() { shutdown(); }

  base::Status connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return base::fail("no se puede preparar el sonido");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tolvo Nirvel");
    if (!ctx_) return base::fail("no se puede preparar el sonido");
    pa_context_set_state_callback(ctx_, &Connection::contextState, this);
    const std::string server = serverAddress();
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return failure("no se puede conectar con el servidor de sonido");
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return base::fail("no se puede preparar el sonido");
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t st;
    while ((st = pa_context_get_state(ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st)) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (st != PA_CONTEXT_READY) return failure("no se puede conectar con el servidor de sonido");
    return {};
  }

  // Records the default sink's monitor in its own rate and channel count.
  base::Status record() {
    pa_threaded_mainloop_lock(loop_);
    const pa_sample_spec want{.format = PA_SAMPLE_FLOAT32NE, .rate = 48000, .channels = 2};
    stream_ = pa_stream_new(ctx_, "sonido remoto", &want, nullptr);
    if (!stream_) {
      pa_threaded_mainloop_unlock(loop_);
      return failure("no se puede capturar el sonido");
    }
    pa_stream_set_state_callback(stream_, &Connection::streamState, this);
    pa_stream_set_read_callback(stream_, &Connection::readable, this);
    // About 10 ms per fragment, so packets leave soon after the sound plays.
    const pa_buffer_attr attr{.maxlength = std::uint32_t(-1),
                              .tlength = std::uint32_t(-1),
                              .prebuf = std::uint32_t(-1),
                              .minreq = std::uint32_t(-1),
                              .fragsize = std::uint32_t(pa_usec_to_bytes(10000, &want))};
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_FIX_RATE |
                                         PA_STREAM_FIX_CHANNELS | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, flags) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return failure("no se puede capturar el sonido");
    }
    pa_stream_state_t st;
    while ((st = pa_stream_get_state(stream_)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(st)) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (st == PA_STREAM_READY) {
      const pa_sample_spec* got = pa_stream_get_sample_spec(stream_);
      format_ = {int(got->rate), int(got->channels)};
    }
    pa_threaded_mainloop_unlock(loop_);
    if (st != PA_STREAM_READY) return failure("no se puede capturar el sonido");
    return {};
  }

  platform::AudioFormat format() const { return format_; }

  base::Result<std::vector<float>> read() { return blocks_.read(kReadWait); }

  void shutdown() {
    if (!loop_) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      (void)pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  std::unexpected<base::Error> failure(std::string_view what) {
    const int e = ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN;
    return base::fail(fmt::format("{}: {}", what, pa_strerror(e)));
  }

  void lost(std::string text) { blocks_.fail(std::move(text)); }

  static void contextState(pa_context* c, void* self) {
    auto* me = static_cast<Connection*>(self);
    const auto st = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(st)) {
      me->lost(
          fmt::format("el servidor de sonido se ha cerrado: {}", pa_strerror(pa_context_errno(c))));
    }
    pa_threaded_mainloop_signal(me->loop_, 0);
  }

  static void streamState(pa_stream* s, void* self) {
    auto* me = static_cast<Connection*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      me->lost(fmt::format("la grabación del sonido ha terminado: {}",
                           pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
    }
    pa_threaded_mainloop_signal(me->loop_, 0);
  }

  static void readable(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<Connection*>(self);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
      if (bytes) {  // null with a size: a hole in the recording, nothing to copy
        const auto* f = static_cast<const float*>(bytes);
        (void)me->blocks_.push(std::vector<float>(f, f + n / sizeof(float)));
      }
      (void)pa_stream_drop(s);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  platform::AudioFormat format_;

  BlockQueue blocks_;  // filled by the loop's thread
};

class PulseStream final : public platform::AudioStream {
 public:
  explicit PulseStream(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
  platform::AudioFormat format() const override { return c_->format(); }
  base::Result<std::vector<float>> read() override { return c_->read(); }
  void close() override { c_->shutdown(); }

 private:
  std::unique_ptr<Connection> c_;
};

class PulseSource final : public platform::AudioSource {
 public:
  base::Result<std::unique_ptr<platform::AudioStream>> open() override {
    auto c = std::make_unique<Connection>();
    if (auto st = c->connect(); !st) return std::unexpected(st.error());
    if (auto st = c->record(); !st) return std::unexpected(st.error());
    return std::make_unique<PulseStream>(std::move(c));
  }
};

}  // namespace

std::shared_ptr<platform::AudioSource> systemSource(const base::LoggerPtr& log) {
  Connection probe;
  if (auto st = probe.connect(); !st) {
    log->info("sin sonido remoto", {{"err", st.error()}});
    return nullptr;
  }
  return std::make_shared<PulseSource>();
}

}  // namespace tolvo::audio
