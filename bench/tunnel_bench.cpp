// Tunnel throughput through the whole engine: a real libwebrtc peer plays the technician, and a
// TCP service on 127.0.0.1 takes what the technician sends while sending its own bytes back, so
// both directions run at once. One tunnel alone, then ten sharing the peer connection; then each
// direction alone, and the technician's side with the smaller messages most applications send.
// Run inside a private network: src/webrtc/netns-run build/linux-bench/bench/tolvo-tunnel-bench
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "app/real_tech_test.h"
#include "tunnel/service_test_util.h"
#include "tunnel/tunnel.h"

namespace tolvo::tunnel {
namespace {

using app::testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double mbps(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

long maxRssMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Each connection: a reader counting what arrives and a writer sending `total` bytes.
class Service {
 public:
  explicit Service(std::uint64_t total)
      : svc_([this, total](int c) {
          std::thread writer([c, total] {
            std::vector<char> buf(64 * 1024, 'x');
            std::uint64_t left = total;
            while (left > 0) {
              ssize_t n =
                  ::send(c, buf.data(), std::min<std::uint64_t>(left, buf.size()), MSG_NOSIGNAL);
              if (n <= 0) break;
              left -= static_cast<std::uint64_t>(n);
            }
          });
          std::vector<char> buf(64 * 1024);
          for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::uint64_t>(n);
          }
          writer.join();
        }) {}
  int port() const { return svc_.port; }
  std::atomic<std::uint64_t> received{0};

 private:
  testing::Service svc_;  // last: its threads use what is above
};

struct Flow {
  net::DataChannelPtr ch;
  std::atomic<bool> ok{false};
  std::atomic<std::uint64_t> got{0};  // bytes from the service
  Clock::time_point gotDone{};
  std::atomic<std::uint64_t> sent{0};
  Clock::time_point sentDone{};
};

class TunnelBench : public app::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (!app::testing::inPrivateNetwork()) GTEST_SKIP() << "run through src/webrtc/netns-run";
    auto f = net::makeRtcFactory(base::discardLogger());
    ASSERT_TRUE(f);
    factory = *f;
    env.rtc = factory;
    env.tunnel = makeTunnelTask();
    clock = std::make_shared<app::testing::ScaledClock>(1);
    env.clock = clock;
    start("tok-bench", "Ana");
    // The technician's peer on engine threads of its own, as on its own machine.
    auto tf = net::makeRtcFactory(base::discardLogger());
    ASSERT_TRUE(tf);
    techFactory = *tf;
    tech = std::make_unique<app::testing::Technician>(techFactory, conn);
    conn->send({{"type", "welcome"}, {"peerPresent", true}, {"iceServers", nullptr}});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tech->arrived.pop(20s));
    ASSERT_TRUE(tech->inbox("input")->pop(10s));
  }
  void TearDown() override {
    if (tech) {
      conn->send({{"type", "bye"}, {"reason", "fin"}});
      (void)waitEnd();
    }
    tech.reset();
    SessionFixture::TearDown();
  }

  // `n` tunnels to one service, `up` bytes from the technician and `down` bytes from the service
  // on each, all at once; the technician writes messages of `chunkSize` bytes.
  void run(int n, std::uint64_t bytes) { run(n, bytes, bytes, 256 * 1024); }
  void run(int n, std::uint64_t up, std::uint64_t down, std::size_t chunkSize) {
    Service svc(down);
    std::vector<std::unique_ptr<Flow>> flows;
    for (int i = 0; i < n; ++i) {
      auto fl = std::make_unique<Flow>();
      Flow* f = fl.get();
      f->ch = tech->open("tcp:" + std::to_string(svc.port()));
      ASSERT_TRUE(f->ch);
      f->ch->onMessage([f, down](net::ChannelMessage m) {
        if (!m.binary && m.data == "OK") {
          f->ok = true;
          return;
        }
        if (f->got.fetch_add(m.data.size()) + m.data.size() >= down) f->gotDone = Clock::now();
      });
      flows.push_back(std::move(fl));
    }
    for (auto& f : flows) ASSERT_TRUE(eventually([&] { return f->ok.load(); }, 10s));
    const auto t0 = Clock::now();
    // The technician's side of each tunnel keeps at most 4 MiB queued.
    std::vector<std::thread> senders;
    const std::string chunk(chunkSize, 'y');
    for (auto& fp : flows) {
      senders.emplace_back([&, f = fp.get()] {
        const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
        while (f->sent < up) {
          if (f->ch->bufferedAmount() > (4u << 20)) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (!f->ch->sendBinary(std::span(p, chunk.size()))) break;
          f->sent += chunk.size();
        }
        f->sentDone = Clock::now();
      });
    }
    // How the ten share the first second: what each has received by then.
    std::this_thread::sleep_until(t0 + 1s);
    std::printf("  MB received by each after 1 s:");
    for (auto& f : flows) std::printf(" %.1f", static_cast<double>(f->got.load()) / 1e6);
    std::printf("\n");
    for (auto& t : senders) t.join();
    const bool upOk = eventually([&] { return svc.received.load() >= up * n; }, 120s);
    const auto upDone = Clock::now();
    bool downOk = true;
    for (auto& f : flows) downOk = downOk && eventually([&] { return f->got.load() >= down; }, 120s);
    EXPECT_TRUE(upOk) << svc.received.load();
    EXPECT_TRUE(downOk);
    Clock::duration slowest{}, fastest = Clock::duration::max();
    std::printf("  down done (ms):");
    for (auto& f : flows) {
      std::printf(
          " %lld",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(f->gotDone - t0).count()));
    }
    std::printf("\n  up done (ms):");
    for (auto& f : flows) {
      std::printf(
          " %lld",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(f->sentDone - t0).count()));
    }
    std::printf("\n");
    for (auto& f : flows) {
      slowest = std::max(slowest, f->gotDone - t0);
      fastest = std::min(fastest, f->gotDone - t0);
    }
    const double upRate = mbps(up * n, upDone - t0);
    const double downRate = mbps(down * n, slowest);
    std::printf(
        "%d tunnel(s), %llu MB up and %llu MB down each, technician messages of %zu KiB: "
        "technician->service %.1f MB/s, service->technician %.1f MB/s; per tunnel down "
        "%.1f..%.1f MB/s; max RSS %ld MiB\n",
        n, static_cast<unsigned long long>(up / 1000000),
        static_cast<unsigned long long>(down / 1000000), chunkSize / 1024, up ? upRate : 0.0,
        down ? downRate : 0.0, mbps(down, slowest), mbps(down, fastest), maxRssMiB());
    std::fflush(stdout);
    if (up) {
      EXPECT_GE(upRate, 25.0);
    }
    if (down) {
      EXPECT_GE(downRate, 25.0);
    }
    for (auto& f : flows) f->ch->close();
  }

  std::shared_ptr<net::RtcFactory> factory, techFactory;
  std::unique_ptr<app::testing::Technician> tech;
};

TEST_F(TunnelBench, OneTunnel) {
  run(1, 100'000'000);
}

TEST_F(TunnelBench, TenTunnelsShare) {
  run(10, 20'000'000);
}

TEST_F(TunnelBench, TechnicianToServiceAlone) {
  run(1, 100'000'000, 0, 256 * 1024);
}

TEST_F(TunnelBench, ServiceToTechnicianAlone) {
  run(1, 0, 100'000'000, 256 * 1024);
}

TEST_F(TunnelBench, OneTunnelWith64KiBMessages) {
  run(1, 100'000'000, 100'000'000, 64 * 1024);
}

}  // namespace
}  // namespace tolvo::tunnel
