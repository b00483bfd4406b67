// A relayed route, through a TURN server (coturn) run inside the test's private network, with the
// direct routes cut by policy-routing rules in that namespace. The relayed pair must not be
// accepted before the minimum wait, and must be accepted at once without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "webrtc/peer_test_util.h"
#include "webrtc/webrtc.h"

extern char** environ;

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using testing::CandidateLink;
using testing::eventually;
using testing::Inbox;

bool writeFile(const char* path, const char* text) {
  std::ofstream f(path);
  f << text;
  return bool(f.flush());
}

// Only UDP to or from the TURN server's port and its relay ports goes anywhere; everything else
// (host to host, TCP) is dropped. Ephemeral ports are kept out of the relay range.
bool cutDirectRoutes() {
  if (!writeFile("/proc/sys/net/ipv4/ip_local_port_range", "32768 49999") ||
      !writeFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1")) {
    return false;
  }
  const char* rules[] = {
      "ip rule add pref 10 ipproto udp dport 3478 lookup local",
      "ip rule add pref 11 ipproto udp sport 3478 lookup local",
      "ip rule add pref 12 ipproto udp dport 50000-50100 lookup local",
      "ip rule add pref 13 ipproto udp sport 50000-50100 lookup local",
      "ip rule add pref 20 ipproto udp blackhole",
      "ip rule add pref 21 ipproto tcp blackhole",
      "ip rule add pref 100 lookup local",
      "ip rule del pref 0",
  };
  for (const char* r : rules) {
    if (std::system(r) != 0) return false;
  }
  return true;
}

bool udpListening(const char* hexPort) {
  std::ifstream f("/proc/net/udp");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str().find(std::string(":") + hexPort + " ") != std::string::npos;
}

// coturn on 10.213.0.1:3478, killed and reaped when the test ends.
class TurnServer {
 public:
  bool start() {
    std::vector<std::string> args{"turnserver",
                                  "-n",
                                  "--listening-ip=10.213.0.1",
                                  "--listening-port=3478",
                                  "--relay-ip=10.213.0.1",
                                  "--min-port=50000",
                                  "--max-port=50100",
                                  "--lt-cred-mech",
                                  "--user=tolvo:clave-de-prueba",
                                  "--realm=tolvo.test",
                                  "--no-tls",
                                  "--no-dtls",
                                  "--no-cli",
                                  "--no-stdout-log",
                                  "--log-file=/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return eventually([] { return udpListening("0D96"); }, 10s);
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool haveTurnServer() {
  return std::system("command -v turnserver >/dev/null 2>&1") == 0;
}

TEST(RelayRoute, RelayedPairWaitsTheMinimumBeforeItIsAccepted) {
  TOLVO_NEEDS_PRIVATE_NETWORK();
  if (!haveTurnServer()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  ASSERT_TRUE(cutDirectRoutes());
  TurnServer turn;
  ASSERT_TRUE(turn.start()) << "turnserver did not come up";

  struct Case {
    std::chrono::milliseconds minWait;
    std::chrono::milliseconds atLeast, below;
  };
  for (const Case& c : {Case{5000ms, 4500ms, 20000ms}, Case{0ms, 0ms, 3000ms}}) {
    SCOPED_TRACE(::testing::Message() << "relay wait " << c.minWait.count() << " ms");
    RtcSettings settings;
    settings.relayMinWait = c.minWait;
    auto factory = makeRtcFactory(base::discardLogger(), settings);
    ASSERT_TRUE(factory) << factory.error().text();
    auto a = (*factory)->createPeerConnection(
        {IceServer{{"turn:10.213.0.1:3478?transport=udp"}, "tolvo", "clave-de-prueba"}});
    auto b = (*factory)->createPeerConnection({});
    ASSERT_TRUE(a && b);
    auto ch = (*a)->createDataChannel("input");
    ASSERT_TRUE(ch);
    {
      CandidateLink link(*a, *b);
      ASSERT_NO_FATAL_FAILURE(testing::negotiate(**a, **b, link));
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(eventually([&] { return (*a)->state() == PeerState::Connected; }, 30s))
          << stateName((*a)->state());
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, c.atLeast);
      EXPECT_LT(took, c.below);
      auto sa = (*a)->iceStats();
      ASSERT_TRUE(sa) << sa.error().text();
      EXPECT_EQ(sa->selectedPair, "relay/host");
      auto sb = (*b)->iceStats();
      ASSERT_TRUE(sb);
      EXPECT_EQ(sb->selectedPair, "host/relay");
      bool directFailedOrPending = false;
      for (const auto& p : sa->pairs) {
        if (p.localType == "host" && p.remoteType == "host") {
          EXPECT_NE(p.state, "succeeded") << "the direct route was supposed to be cut";
          directFailedOrPending = true;
        }
      }
      EXPECT_TRUE(directFailedOrPending) << "no host/host pair was even tried";
      // The relayed route carries data.
      Inbox<std::string> got;
      std::atomic<int> incoming{0};
      (*b)->onDataChannel([&](DataChannelPtr rc) {
        ++incoming;
        rc->onMessage([&](ChannelMessage m) { got.push(m.data); });
      });
      ASSERT_TRUE(eventually([&] { return (*ch)->state() == ChannelState::Open; }));
      ASSERT_TRUE((*ch)->sendText("por el relé"));
      auto m = got.pop();
      ASSERT_TRUE(m) << "incoming channels at b: " << incoming << ", b " << stateName((*b)->state())
                     << ", a's channel " << stateName((*ch)->state());
      EXPECT_EQ(*m, "por el relé");
      // Before the handlers' locals go.
      (*a)->close();
      (*b)->close();
    }
  }
}

}  // namespace
}  // namespace tolvo::net
