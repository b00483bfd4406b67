// A whole session run by RunDirect against the fakes, with helpers to play the console and the
// technician.
#pragma once

#include "app/fake_engine.h"
#include "app/session.h"

namespace tolvo::app::testing {

class FakeAudio final : public platform::AudioSource {
 public:
  base::Result<std::unique_ptr<platform::AudioStream>> open() override {
    return base::fail("sin audio en las pruebas");
  }
};

class FakeLocal final : public platform::LocalInput {
 public:
  std::atomic<bool> on{false};
  std::atomic<long long> lastWindowMs{0};
  bool active(std::chrono::nanoseconds window) override {
    lastWindowMs = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    return on;
  }
};

class SessionFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ui = std::make_shared<HeadlessUI>(base::discardLogger(), true);
    input = std::make_shared<FakeInput>();
    rtc = std::make_shared<FakeRtc>();
    clock = std::make_shared<ScaledClock>(1000);
    cfg.Host = "consola.test";
    cfg.Ports = {443, 8443};
    cfg.OnEnded = [this] { ++ended; };
    env.clock = clock;
    env.dial = server.dialer();
    env.rtc = rtc;
    env.hostName = [] { return std::string("equipo-prueba"); };
    env.localIPv4 = [] { return std::vector<std::string>{"10.0.0.5"}; };
    log = base::textLogger([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logText += line;
    });
  }
  void TearDown() override {
    if (runner.joinable()) {
      if (!eventually([&] { return finished.load(); }, 10s)) {
        ADD_FAILURE() << "the session did not end";
        if (conn) conn->send({{"type", "bye"}});
      }
      runner.join();
    }
  }

  platform::Platform platformRecord() {
    platform::Platform p;
    p.screen = screen ? screen : std::make_shared<NoCaptureScreen>();
    p.input = realInput ? realInput : input;
    p.ui = ui;
    p.selfDelete = [this] { ++selfDeleted; };
    p.osName = "Linux de prueba";
    p.audio = audio;
    p.local = local;
    p.plainDesktop = plainDesktop;
    p.clipboard = clipboard;
    p.privacy = privacy;
    if (withFiles) p.fileRoots = [] { return std::vector<platform::FileRoot>{}; };
    p.downloadsDir = downloadsDir;
    return p;
  }

  // Starts the session; returns once the agent has authenticated on the first connection.
  void start(const std::string& token = "tok-1", const std::string& tech = "Ana") {
    runner = std::jthread([this, token, tech] {
      result = RunDirect(token, tech, platformRecord(), log, cfg, env);
      finished = true;
    });
    auto c = server.conns.pop();
    ASSERT_TRUE(c) << "no signalling connection";
    conn = *c;
    auto auth = conn->next();
    ASSERT_TRUE(auth);
    ASSERT_EQ((*auth)["type"], "auth");
    ASSERT_EQ((*auth)["token"], token);
  }

  // "welcome" with the technician present; returns the peer the agent made.
  std::shared_ptr<FakePeer> welcomePresent(base::Json extra = base::Json::object()) {
    base::Json w{{"type", "welcome"}, {"peerPresent", true}};
    w.update(extra);
    conn->send(w);
    auto pe = rtc->peers.pop();
    EXPECT_TRUE(pe) << "no peer connection made";
    auto offer = conn->nextOf("offer");
    EXPECT_TRUE(offer) << "no offer";
    return pe ? *pe : nullptr;
  }

  std::shared_ptr<FakeChannel> openInput(FakePeer& pe) {
    auto in = pe.channel("input");
    EXPECT_TRUE(in);
    if (in) in->open();
    return in;
  }

  // The technician's peer as the agent made it, and its "input" channel, open.
  struct PeerAndInput {
    std::shared_ptr<FakePeer> pe;
    std::shared_ptr<FakeChannel> in;
  };
  // Starts the session and welcomes it with the technician present (`extra` added to the
  // welcome); both null when a step failed, which is recorded as a failure.
  PeerAndInput startWithTechnician(base::Json extra = base::Json::object()) {
    start();
    if (HasFatalFailure()) return {};
    auto pe = welcomePresent(std::move(extra));
    if (!pe) return {};
    auto in = openInput(*pe);
    if (!in) return {};
    return {pe, in};
  }

  bool waitEnd() {
    return eventually([&] { return finished.load(); }, 10s);
  }

  bool hasStatus(const std::string& s) {
    auto all = ui->statuses();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  std::string logs() {
    std::lock_guard lock(logMu);
    return logText;
  }

  FakeSignalServer server;
  std::shared_ptr<FakeConn> conn;
  std::shared_ptr<HeadlessUI> ui;
  std::shared_ptr<FakeInput> input;
  std::shared_ptr<FakeRtc> rtc;
  std::shared_ptr<ScaledClock> clock;
  std::shared_ptr<platform::AudioSource> audio;
  std::shared_ptr<platform::LocalInput> local;
  std::shared_ptr<platform::PlainDesktop> plainDesktop;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Privacy> privacy;
  std::shared_ptr<platform::Screen> screen;    // null: a NoCaptureScreen
  std::shared_ptr<platform::Input> realInput;  // null: `input`
  bool withFiles = false;
  std::filesystem::path downloadsDir;  // where files from the technician land
  Config cfg;
  Env env;
  base::LoggerPtr log;
  std::mutex logMu;
  std::string logText;
  std::jthread runner;
  std::atomic<bool> finished{false};
  base::Status result;
  std::atomic<int> ended{0};
  std::atomic<int> selfDeleted{0};
};

}  // namespace tolvo::app::testing
