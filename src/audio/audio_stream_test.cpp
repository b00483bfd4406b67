#include "audio/audio_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <numbers>
#include <thread>

#include "codec/audio_encoder.h"

namespace tolvo::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A sound source whose stream hands out the scripted reads, then empty ones.
struct Script {
  platform::AudioFormat format;
  std::deque<base::Result<std::vector<float>>> reads;
};

class FakeSource final : public platform::AudioSource {
 public:
  std::mutex mu;
  std::deque<Script> scripts;  // one per open; none left: open fails
  std::atomic<int> opens{0}, closes{0};

  base::Result<std::unique_ptr<platform::AudioStream>> open() override;
};

class FakeStream final : public platform::AudioStream {
 public:
  FakeStream(FakeSource& src, Script s) : src_(src), s_(std::move(s)) {}
  platform::AudioFormat format() const override { return s_.format; }
  base::Result<std::vector<float>> read() override {
    if (s_.reads.empty()) {
      std::this_thread::sleep_for(2ms);
      return std::vector<float>{};
    }
    auto r = std::move(s_.reads.front());
    s_.reads.pop_front();
    return r;
  }
  void close() override { ++src_.closes; }

 private:
  FakeSource& src_;
  Script s_;
};

base::Result<std::unique_ptr<platform::AudioStream>> FakeSource::open() {
  ++opens;
  std::lock_guard lock(mu);
  if (scripts.empty()) return base::fail("no hay altavoces ni salida de sonido: 0x80070490");
  auto s = std::move(scripts.front());
  scripts.pop_front();
  return std::make_unique<FakeStream>(*this, std::move(s));
}

class RecordLog final : public base::Logger {
 public:
  void log(base::Level, std::string_view msg, std::span<const base::Attr> attrs) override {
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + a.value;
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Interleaved float frames: channel c of frame j is wave(c, j).
template <typename F>
std::vector<float> frames(int channels, int count, F wave) {
  std::vector<float> out;
  for (int j = 0; j < count; ++j)
    for (int c = 0; c < channels; ++c) out.push_back(float(wave(c, j)));
  return out;
}

// The samples of one channel decoded from a packet, the way the page decodes them.
std::vector<int> decode(const std::vector<std::uint8_t>& p, int channel) {
  const int C = p[1];
  const int n = p[10] | p[11] << 8;
  codec::ADPCMState st;
  st.predictor = std::int16_t(p[12 + 4 * channel] | p[13 + 4 * channel] << 8);
  st.index = p[14 + 4 * channel];
  const std::size_t block = (std::size_t(n) + 1) / 2;
  const std::size_t base = 12 + 4 * std::size_t(C) + block * std::size_t(channel);
  std::vector<int> out;
  for (int j = 0; j < n; ++j) {
    std::uint8_t b = p[base + std::size_t(j / 2)];
    out.push_back(st.decode(j % 2 ? b >> 4 : b & 15));
  }
  return out;
}

std::uint32_t seqOf(const std::vector<std::uint8_t>& p) {
  return std::uint32_t(p[6] | p[7] << 8 | p[8] << 16 | std::uint32_t(p[9]) << 24);
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioLinks l{
        .source = source,
        .hasChannel = [] { return true; },
        .channelOpen = [] { return true; },
        .buffered = [this] { return buffered.load(); },
        .send =
            [this](std::span<const std::uint8_t> b) {
              std::lock_guard lock(mu);
              packets.emplace_back(b.begin(), b.end());
              return base::Status();
            },
        .sendJSON =
            [this](const base::Json& j) {
              std::lock_guard lock(mu);
              json.push_back(j);
              cv.notify_all();
            },
        .spawn =
            [this](std::move_only_function<void(std::stop_token)> f) {
              tasks.emplace_back(
                  [f = std::move(f), st = peerDone.get_token()]() mutable { f(st); });
              return true;
            },
        .log = log,
    };
    audio = std::make_unique<PeerAudio>(std::move(l));
  }
  void TearDown() override {
    peerDone.request_stop();
    tasks.clear();  // joins
    audio.reset();
  }
  void script(Script s) {
    std::lock_guard lock(source->mu);
    source->scripts.push_back(std::move(s));
  }
  // Waits for the n-th JSON message sent to the technician.
  base::Json message(std::size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return json.size() > n; })) << "no message " << n;
    return json.size() > n ? json[n] : base::Json();
  }
  // Waits until the source's stream was closed `n` times in all.
  void waitClosed(int n) {
    for (int i = 0; i < 2500 && source->closes < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(source->closes, n);
  }
  std::vector<std::vector<std::uint8_t>> sent() {
    std::lock_guard lock(mu);
    return packets;
  }
  // Waits until the stream has taken every scripted read, plus a little for the last one.
  void drain() {
    for (int i = 0; i < 2500; ++i) {
      {
        std::lock_guard lock(source->mu);
        if (source->scripts.empty()) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);
  }

  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<RecordLog> log = std::make_shared<RecordLog>();
  std::atomic<std::uint64_t> buffered{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> packets;  // guarded by mu
  std::vector<base::Json> json;                    // guarded by mu
  std::stop_source peerDone;
  std::vector<std::jthread> tasks;
  std::unique_ptr<PeerAudio> audio;
};

double tone(int j, int rate, double hz, double amp = 0.5) {
  return amp * std::sin(2 * std::numbers::pi * hz * j / rate);
}

TEST_F(AudioTest, FormatsAreAnnouncedAndCutInto20msPackets) {
  const struct {
    platform::AudioFormat src;
    int rate, channels, perChannel;
  } cases[] = {
      {{48000, 2}, 24000, 2, 480},
      {{44100, 2}, 22050, 2, 441},
      {{16000, 1}, 16000, 1, 320},
      {{96000, 6}, 48000, 2, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src.rate << "/" << c.src.channels);
    // Half a second of tone on the first two channels and something loud on the others, in
    // reads that do not line up with packets or decimation groups.
    auto all = frames(c.src.channels, c.src.rate / 2, [&](int ch, int j) {
      return ch < 2 ? tone(j, c.src.rate, ch ? 300 : 1000) : 0.9 * (j % 2 ? 1 : -1);
    });
    Script s{c.src, {}};
    for (std::size_t pos = 0; pos < all.size(); pos += 3333) {
      s.reads.emplace_back(
          std::vector<float>(all.begin() + std::ptrdiff_t(pos),
                             all.begin() + std::ptrdiff_t(std::min(pos + 3333, all.size()))));
    }
    script(std::move(s));
    audio->setAudio(true);
    auto started = message(0);
    EXPECT_EQ(
        started,
        (base::Json{{"t", "audio"}, {"on", true}, {"rate", c.rate}, {"channels", c.channels}}));
    drain();
    auto got = sent();
    ASSERT_EQ(got.size(), 25u);  // 500 ms
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& p = got[i];
      ASSERT_EQ(p.size(), codec::audioPacketSize(c.channels, c.perChannel));
      EXPECT_EQ(p[1], c.channels);
      EXPECT_EQ(p[2] | p[3] << 8 | p[4] << 16, c.rate);
      EXPECT_EQ(p[10] | p[11] << 8, c.perChannel);
      EXPECT_EQ(seqOf(p), i);
    }
    // The decoded sound is the first two source channels at the sent rate, within ADPCM's error
    // once the coder has caught up after the first packet.
    for (int ch = 0; ch < c.channels; ++ch) {
      auto pcm = decode(got[5], ch);
      double err = 0;
      for (int j = 0; j < c.perChannel; ++j) {
        int srcFrame = (5 * c.perChannel + j) * (c.src.rate / c.rate);
        double want = 0;
        for (int d = 0; d < c.src.rate / c.rate; ++d)
          want += tone(srcFrame + d, c.src.rate, ch ? 300 : 1000);
        want = want / (c.src.rate / c.rate) * 32767;
        err = std::max(err, std::abs(pcm[std::size_t(j)] - want));
      }
      EXPECT_LT(err, 1500) << "channel " << ch;
    }
    audio->setAudio(false);
    waitClosed(int(&c - cases) + 1);
    std::lock_guard lock(mu);
    packets.clear();
    json.clear();
  }
}

TEST_F(AudioTest, SilenceIsCountedNeverSent) {
  // One second of near-silence (every sample within ±24 after scaling), then 100 ms of tone.
  auto quiet = frames(2, 48000, [](int, int j) { return (j % 3 - 1) * 24.9 / 32767; });
  auto loud = frames(2, 4800, [](int, int j) { return tone(j, 48000, 440); });
  script({{48000, 2}, {quiet, loud}});
  audio->setAudio(true);
  (void)message(0);
  drain();
  EXPECT_EQ(sent().size(), 5u);
  audio->setAudio(false);
  waitClosed(1);
  auto lines = log->snapshot();
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "sonido remoto activado origen=48000 canales=2 envío=24000 canalesEnvío=2"));
  EXPECT_THAT(lines, ::testing::Contains("sonido remoto desactivado"));
  EXPECT_THAT(lines, ::testing::Contains("sonido remoto: fin paquetes=5 silencio=50"));
}

TEST_F(AudioTest, SecondOnChangesNothingOffThenOnStartsANewEncoder) {
  auto loud = frames(1, 16000, [](int, int j) { return tone(j, 16000, 440); });
  script({{16000, 1}, {loud}});
  script({{16000, 1}, {loud}});
  audio->setAudio(true);
  audio->setAudio(true);
  (void)message(0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source->opens, 1);
  EXPECT_EQ(sent().size(), 50u);
  audio->setAudio(false);
  waitClosed(1);
  audio->setAudio(true);
  (void)message(1);
  drain();
  auto got = sent();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(source->opens, 2);
  EXPECT_EQ(seqOf(got[49]), 49u);
  EXPECT_EQ(seqOf(got[50]), 0u);  // a new encoder: sequence and coder state start again
  EXPECT_EQ(got[50][12] | got[50][13] << 8 | got[50][14], 0);
}

TEST_F(AudioTest, OverTheSendLimitPacketsAreDropped) {
  buffered = kSendLimit;
  auto loud = frames(1, 16000, [](int, int j) { return tone(j, 16000, 440); });
  script({{16000, 1}, {loud}});
  audio->setAudio(true);
  (void)message(0);
  drain();
  EXPECT_TRUE(sent().empty());
  buffered = kSendLimit - 1;
  audio->setAudio(false);
  waitClosed(1);
  EXPECT_THAT(log->snapshot(), ::testing::Contains("sonido remoto: fin paquetes=0 silencio=0"));
}

TEST_F(AudioTest, FailuresAreToldAndANewOnTriesAgain) {
  const struct {
    std::optional<Script> script;
    std::string text;
    int closes;
  } cases[] = {
      {std::nullopt,
       "No se puede capturar el sonido del equipo: no hay altavoces ni salida de sonido: "
       "0x80070490",
       0},
      {Script{{0, 2}, {}}, "formato de sonido no admitido", 1},
      {Script{{48000, 0}, {}}, "formato de sonido no admitido", 1},
      {Script{{40, 1}, {}}, "formato de sonido no admitido", 1},
      {Script{{48000, 2}, {std::vector<float>(96, 0.5f), base::fail("GetBuffer: 0x88890004")}},
       "Se ha dejado de capturar el sonido: GetBuffer: 0x88890004", 1},
  };
  std::size_t n = 0;
  int closes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.script) script(*c.script);
    audio->setAudio(true);
    auto m = message(n++);
    if (m.value("on", false)) m = message(n++);
    EXPECT_EQ(m, (base::Json{{"t", "audio"}, {"on", false}, {"error", c.text}}));
    closes += c.closes;
    waitClosed(closes);
    EXPECT_THAT(log->snapshot().back(), HasSubstr("sonido remoto err=" + c.text));
  }
  EXPECT_EQ(source->opens, int(std::size(cases)));  // each failure let the next on start again
}

TEST_F(AudioTest, ThePeersCloseEndsTheStreamWithoutAnEndRecord) {
  script({{48000, 2}, {}});
  audio->setAudio(true);
  (void)message(0);
  peerDone.request_stop();
  waitClosed(1);
  for (const auto& l : log->snapshot()) EXPECT_THAT(l, ::testing::Not(HasSubstr("fin")));
}

TEST(AudioReduce, SamplesAreAveragedScaledClampedAndCutTowardZero) {
  const struct {
    std::vector<float> in;
    int decimation, srcChannels, channels;
    std::vector<std::int16_t> out;
    std::size_t carried;
  } cases[] = {
      {{1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f},
       1,
       1,
       1,
       {32767, -32767, 32767, -32768, 16383, -16383},
       0},
      {{1.0f, 0.0f, 0.25f}, 2, 1, 1, {16383}, 1},  // the odd frame waits
      {{0.5f, -0.5f, 0.1f, 0.2f, 0.9f, 0.9f}, 1, 3, 2, {16383, -16383, 6553, 29490}, 0},
      {{NAN, 0.5f}, 1, 1, 1, {0, 16383}, 0},
  };
  for (const auto& c : cases) {
    SentFormat f{
        .decimation = c.decimation, .rate = 24000, .channels = c.channels, .packetSamples = 0};
    std::vector<float> carry;
    std::vector<std::int16_t> out;
    reduce(f, c.srcChannels, c.in, carry, out);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(carry.size(), c.carried);
  }
}

}  // namespace
}  // namespace tolvo::audio
