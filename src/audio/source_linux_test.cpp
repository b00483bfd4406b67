// Capture from a real PulseAudio daemon of the test's own, with a null sink as the default
// output: what is played into the sink comes back from its monitor.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio/source.h"

extern char** environ;

namespace tolvo::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CountLog final : public base::Logger {
 public:
  void log(base::Level, std::string_view msg, std::span<const base::Attr> attrs) override {
    last = std::string(msg);
    for (const auto& a : attrs) last += " " + a.key + "=" + a.value;
  }
  std::string last;
};

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool found(const char* program) {
  for (auto dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / program)) return true;
  }
  return false;
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!found("pulseaudio") || !found("pacat"))
      GTEST_SKIP() << "pulseaudio missing: run scripts/setup";
    dir = fs::temp_directory_path() / ("tolvo-pulse-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    socket = (dir / "native").string();
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    start();
  }
  void TearDown() override {
    end(daemon);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start() {
    daemon = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                    "--use-pid-file=no", "--log-target=file:" + (dir / "log").string(), "-L",
                    "module-null-sink sink_name=tone rate=44100", "-L",
                    "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"});
    ASSERT_GT(daemon, 0);
    auto log = std::make_shared<CountLog>();
    for (int i = 0; i < 300; ++i) {
      if (fs::exists(socket) && (source = systemSource(log))) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the sound server did not start: " << log->last;
  }
  // Plays `seconds` of a stereo sine into the null sink.
  pid_t play(double hz, double seconds) {
    auto file = dir / "tone.raw";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < int(44100 * seconds); ++i) {
      float v = float(0.5 * std::sin(2 * std::numbers::pi * hz * i / 44100));
      out.write(reinterpret_cast<const char*>(&v), 4).write(reinterpret_cast<const char*>(&v), 4);
    }
    out.close();
    return spawn({"pacat", "-p", "--raw", "--format=float32le", "--rate=44100", "--channels=2",
                  "--latency-msec=20", file.string()});
  }

  fs::path dir;
  std::string socket;
  pid_t daemon = -1;
  std::shared_ptr<platform::AudioSource> source;
};

TEST_F(PulseTest, TheSinksMonitorGivesBackWhatPlays) {
  auto stream = source->open();
  ASSERT_TRUE(stream) << stream.error().text();
  auto f = (*stream)->format();
  EXPECT_EQ(f.rate, 44100);
  EXPECT_EQ(f.channels, 2);

  // A fresh null sink renders its first block of two seconds before it sees the recording's
  // wish for a short latency; the monitor's first samples mark the end of that block.
  const auto opened = std::chrono::steady_clock::now();
  for (bool any = false; !any && std::chrono::steady_clock::now() - opened < 5s;) {
    auto r = (*stream)->read();
    ASSERT_TRUE(r) << r.error().text();
    any = !r->empty();
  }
  pid_t player = play(1000, 2.0);
  const auto playedAt = std::chrono::steady_clock::now();
  std::vector<float> got;
  const auto until = std::chrono::steady_clock::now() + 5s;
  int crossings = 0;
  std::size_t loud = 0;
  float last = 0;
  while (std::chrono::steady_clock::now() < until && loud < 44100) {
    auto r = (*stream)->read();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size() % 2, 0u);
    for (std::size_t i = 0; i < r->size(); i += 2) {
      float v = (*r)[i];
      if (loud == 0 && std::abs(v) < 0.25f) continue;  // before the tone arrives
      if (loud == 0) {
        // The tone comes back as it plays, not a buffer later.
        EXPECT_LT(std::chrono::steady_clock::now() - playedAt, 300ms);
      }
      EXPECT_NEAR(v, (*r)[i + 1], 1e-6);
      if (++loud > 1 && (last < 0) != (v < 0)) ++crossings;
      last = v;
      if (loud == 44100) break;
    }
  }
  ASSERT_EQ(loud, 44100u) << "the tone did not come back";
  EXPECT_NEAR(crossings / 2.0, 1000, 10);  // one second at 1 kHz

  // The sound arrives as it plays, in small pieces: a second of wall time brings about a second
  // of samples, and no read waits long.
  std::size_t frames = 0;
  auto longest = 0ms;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 1s) {
    const auto r0 = std::chrono::steady_clock::now();
    auto r = (*stream)->read();
    ASSERT_TRUE(r);
    frames += r->size() / 2;
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - r0));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  end(player);
  EXPECT_NEAR(frames / secs, 44100, 4410);
  EXPECT_LT(longest, 60ms);
  (*stream)->close();
}

TEST_F(PulseTest, ReadReturnsEmptyWithinItsWaitWhenNothingArrives) {
  auto stream = source->open();
  ASSERT_TRUE(stream) << stream.error().text();
  // Stop the server in its tracks: nothing arrives, and read must still come back in time.
  ::kill(daemon, SIGSTOP);
  (void)(*stream)->read();  // what was already queued
  const auto t0 = std::chrono::steady_clock::now();
  auto r = (*stream)->read();
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(daemon, SIGCONT);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 400ms);
  (*stream)->close();
}

TEST_F(PulseTest, ALostServerIsAnErrorOfReadAndOfOpen) {
  auto stream = source->open();
  ASSERT_TRUE(stream) << stream.error().text();
  end(daemon);
  base::Result<std::vector<float>> r;
  for (int i = 0; i < 20 && r; ++i) r = (*stream)->read();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("el servidor de sonido se ha cerrado"));
  (*stream)->close();

  auto again = source->open();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("no se puede conectar con el servidor de sonido: "));

  // And with no server at all there is no source: the peer offers no sound.
  auto log = std::make_shared<CountLog>();
  EXPECT_EQ(systemSource(log), nullptr);
  EXPECT_THAT(log->last,
              HasSubstr("sin sonido remoto err=no se puede conectar con el servidor de sonido"));
}

}  // namespace
}  // namespace tolvo::audio
