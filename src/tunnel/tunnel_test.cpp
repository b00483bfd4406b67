// Tunnels through the whole engine: a real libwebrtc peer plays the technician (inside the private
// network namespace of netns-run), and real TCP services listen on 127.0.0.1.
#include "tunnel/tunnel.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/real_tech_test.h"
#include "tunnel/service_test_util.h"

namespace tolvo::tunnel {
namespace {

using app::testing::eventually;
using app::testing::Inbox;
using ::testing::HasSubstr;
using testing::Service;
using namespace std::chrono_literals;

// Echoes until the tunnel closes the connection; counts the connections that saw their end.
struct Echo {
  std::atomic<int> ended{0};
  Service svc{[this](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ++ended;
  }};
};

// A port where nothing listens: one the system just handed out and took back.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class TunnelTest : public app::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (!app::testing::inPrivateNetwork()) {
      GTEST_SKIP() << "needs its own network namespace: run through src/webrtc/netns-run as root";
    }
    auto f = net::makeRtcFactory(base::discardLogger());
    ASSERT_TRUE(f) << f.error().text();
    factory = *f;
    env.rtc = factory;
    env.tunnel = makeTunnelTask();
    clock = std::make_shared<app::testing::ScaledClock>(1);  // the 500 ms are real ones
    env.clock = clock;
  }
  void TearDown() override {
    if (tech) {
      conn->send({{"type", "bye"}, {"reason", "fin"}});
      EXPECT_TRUE(waitEnd());
    }
    tech.reset();
    SessionFixture::TearDown();
  }

  // A session with the technician connected, up to the hello.
  void connect(bool viewOnly = false) {
    start("tok-tun", "Ana");
    tech = std::make_unique<app::testing::Technician>(factory, conn);
    conn->send({{"type", "welcome"},
                {"peerPresent", true},
                {"iceServers", nullptr},
                {"viewOnly", viewOnly}});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tech->arrived.pop(20s)) << "channel " << i;
    auto hello = tech->inbox("input")->pop(10s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(base::parseJson(*hello).value()["tunnel"], true);
  }

  struct Opened {
    net::DataChannelPtr ch;
    std::shared_ptr<Inbox<std::string>> in;
    std::optional<std::string> first;
  };
  // Opens "tcp:<port>" and waits for the agent's first word on it.
  Opened open(int port) {
    const auto label = "tcp:" + std::to_string(port);
    Opened o;
    o.ch = tech->open(label);
    o.in = tech->inbox(label);  // before another channel of the same label replaces it
    if (o.ch) o.first = o.in->pop(10s);
    return o;
  }

  static bool closed(const net::DataChannelPtr& ch, std::chrono::milliseconds within = 5s) {
    return eventually([&] { return ch->state() == net::ChannelState::Closed; }, within);
  }

  std::shared_ptr<net::RtcFactory> factory;
  std::unique_ptr<app::testing::Technician> tech;
};

TEST(TunnelDialError, RefusedConnectionsNameTheServiceOtherFailuresTheirText) {
  const auto refused = base::Error::fromErrno(ECONNREFUSED);
  const auto winsock = base::Error::fromCode(std::error_code(10061, std::system_category()));
  const base::Error refusedText("dial tcp 127.0.0.1:8080: connectex: Connection Refused");
  const base::Error timeout(net::kTimeout);
  struct Case {
    int port;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases{
      {3389, refused,
       "el Escritorio remoto no está activado en este equipo (nada escucha en el puerto 3389)"},
      {22, refused, "no hay servidor SSH en este equipo (nada escucha en el puerto 22)"},
      {8080, refused, "nada escucha en el puerto 8080 de este equipo"},
      {22, winsock, "no hay servidor SSH en este equipo (nada escucha en el puerto 22)"},
      {8080, refusedText, "nada escucha en el puerto 8080 de este equipo"},
      {3389, timeout, "no se puede conectar al puerto 3389: tiempo de espera agotado"},
      {22, base::Error::fromErrno(ENETUNREACH),
       "no se puede conectar al puerto 22: " + base::Error::fromErrno(ENETUNREACH).text()},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelDialError(c.port, c.err), c.want) << c.err.text();
}

// Nothing listens on 3389 or 22 in the private network: each refusal names its service, and the
// channel closes half a second after the reason.
TEST_F(TunnelTest, RefusedPortsGetTheirReasonAndCloseHalfASecondLater) {
  connect();
  const int other = freePort();
  for (int port : {3389, 22, other}) {
    auto o = open(port);
    ASSERT_TRUE(o.first) << port;
    const auto at = std::chrono::steady_clock::now();
    EXPECT_EQ(*o.first, "ERR " + tunnelDialError(port, base::Error::fromErrno(ECONNREFUSED)));
    ASSERT_TRUE(closed(o.ch)) << port;
    const auto after = std::chrono::steady_clock::now() - at;
    EXPECT_GE(after, 400ms) << port;
    EXPECT_LE(after, 1500ms) << port;
  }
  EXPECT_THAT(logs(), HasSubstr("túnel: no se puede conectar"));
}

// Bytes both ways, also those sent before "OK"; the audit goes to the console; closing the
// technician's channel closes the connection, and closing the connection closes the channel.
TEST_F(TunnelTest, CarriesBytesBothWaysAndEitherSideClosesTheOther) {
  Echo echo;
  connect();
  const auto label = "tcp:" + std::to_string(echo.svc.port);
  auto ch = tech->open(label);
  ASSERT_TRUE(ch);
  auto in = tech->inbox(label);
  // Sent the moment the channel opens, while the agent is still dialling.
  const std::string early = "antes del OK";
  ch->onOpen([ch, early] {
    (void)ch->sendBinary(
        std::span(reinterpret_cast<const std::uint8_t*>(early.data()), early.size()));
  });
  EXPECT_EQ(in->pop(10s), "OK");
  EXPECT_EQ(in->pop(5s), early);
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (std::size_t off = 0; off < big.size(); off += 60000) {
    auto part = std::string_view(big).substr(off, 60000);
    ASSERT_TRUE(
        ch->sendBinary(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
  }
  std::string back;
  while (back.size() < big.size()) {
    auto m = in->pop(5s);
    ASSERT_TRUE(m) << "only " << back.size() << " bytes came back";
    back += *m;
  }
  EXPECT_EQ(back, big);
  bool audited = false;
  while (auto m = tech->others.pop(5s)) {
    auto j = base::parseJson(*m).value();
    if (j.value("type", "") == "audit") {
      EXPECT_EQ(j["action"], "tunel-abierto");
      EXPECT_EQ(j["detail"], "conexión al puerto " + std::to_string(echo.svc.port) + " del equipo");
      audited = true;
      break;
    }
  }
  EXPECT_TRUE(audited);

  // The technician closes: the service sees the end of its connection.
  ch->close();
  EXPECT_TRUE(eventually([&] { return echo.ended.load() == 1; }, 5s));

  // The service closes: the technician's channel closes.
  Service closer([](int fd) {
    (void)::send(fd, "adiós", 6, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
  });
  auto o = open(closer.port);
  EXPECT_EQ(o.first, "OK");
  EXPECT_TRUE(closed(o.ch));
  EXPECT_THAT(logs(), HasSubstr("túnel cerrado"));
}

TEST_F(TunnelTest, TheSeventeenthIsRefusedAndANewOneAcceptedAfterOneCloses) {
  Echo echo;
  connect();
  std::vector<Opened> open16;
  for (int i = 0; i < kMaxPerPeer; ++i) {
    open16.push_back(open(echo.svc.port));
    ASSERT_EQ(open16.back().first, "OK") << "tunnel " << i;
  }
  auto seventeenth = open(echo.svc.port);
  EXPECT_EQ(seventeenth.first, "ERR demasiadas conexiones a la vez");
  EXPECT_TRUE(closed(seventeenth.ch));
  EXPECT_EQ(echo.svc.accepted.load(), kMaxPerPeer) << "the refused one never dialled";

  open16.front().ch->close();
  ASSERT_TRUE(eventually([&] { return echo.ended.load() == 1; }, 5s));
  // The count drops as the tunnel's task ends, just after the service saw the end.
  std::optional<std::string> again;
  for (int tries = 0; tries < 20; ++tries) {
    auto o = open(echo.svc.port);
    again = o.first;
    if (again == "OK") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again, "OK");
}

// Four services send at once through four tunnels of one peer: when the first tunnel has all of
// its bytes, each of the others has a fair part of its own (not what is left after the first).
TEST_F(TunnelTest, TunnelsOfOnePeerShareTheConnection) {
  // Long enough that a sending thread of the test held back for a moment by a busy machine is a
  // small part of the run, and what shows is how the tunnels share.
  constexpr std::uint64_t kBytes = 36'000'000;
  constexpr int kTunnels = 4;
  // Every tunnel's service starts sending once all of them are connected (or after 10 s), so
  // that what is measured is the sharing, not how long the later tunnels took to open.
  std::mutex startMu;
  std::condition_variable startCv;
  int connected = 0;
  Service sender([&](int fd) {
    {
      std::unique_lock lock(startMu);
      ++connected;
      startCv.notify_all();
      startCv.wait_for(lock, 10s, [&] { return connected >= kTunnels; });
    }
    std::vector<char> buf(64 * 1024, 's');
    std::uint64_t left = kBytes;
    while (left > 0) {
      ssize_t n = ::send(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()), MSG_NOSIGNAL);
      if (n <= 0) return;
      left -= static_cast<std::uint64_t>(n);
    }
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the tunnel closes
  });
  connect();
  struct Flow {
    net::DataChannelPtr ch;
    std::atomic<bool> ok{false};
    std::atomic<std::uint64_t> got{0};
  };
  std::vector<std::unique_ptr<Flow>> flows;
  std::mutex mu;
  std::vector<std::uint64_t> atFirst;  // every tunnel's bytes when the first had all of its own
  for (int i = 0; i < kTunnels; ++i) {
    auto f = std::make_unique<Flow>();
    f->ch = tech->open("tcp:" + std::to_string(sender.port));
    ASSERT_TRUE(f->ch);
    f->ch->onMessage([&, fp = f.get()](net::ChannelMessage m) {
      if (!m.binary) {
        fp->ok = m.data == "OK";
        return;
      }
      if (fp->got.fetch_add(m.data.size()) + m.data.size() < kBytes) return;
      std::lock_guard lock(mu);
      if (!atFirst.empty()) return;
      for (auto& other : flows) atFirst.push_back(other->got.load());
    });
    flows.push_back(std::move(f));
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& f : flows)
      if (f->got.load() < kBytes) return false;
    return true;
  }, 60s));
  std::lock_guard lock(mu);
  ASSERT_EQ(atFirst.size(), flows.size());
  // An even share has every tunnel near the end (the last one opened was seen at four fifths,
  // also with three of these runs at once); a tunnel left with what the others did not take (the
  // fault this sharing is for) gets a twentieth or less.
  for (std::size_t i = 0; i < atFirst.size(); ++i) {
    EXPECT_GE(atFirst[i], kBytes / 2) << "tunnel " << i << " when the first was done";
  }
}

TEST_F(TunnelTest, AViewOnlyTechnicianIsRefusedWithoutADial) {
  Echo echo;
  connect(true);
  auto o = open(echo.svc.port);
  EXPECT_EQ(o.first, "ERR en «Solo ver» no se puede abrir Escritorio remoto ni SSH");
  EXPECT_TRUE(closed(o.ch));
  EXPECT_EQ(echo.svc.accepted.load(), 0);
}

TEST_F(TunnelTest, AQuietTunnelIsNotHeldBackBehindABusyOne) {
  // A terminal's keystrokes beside a copy that fills the connection: each comes back at once. A
  // tunnel with nothing waiting used to hold back while another had much waiting, and a keystroke
  // then waited behind the busy tunnel's queue (a median of 200 to 500 ms, some over 5 s).
  std::atomic<bool> stop{false};
  Service bulk([&](int fd) {
    std::vector<char> buf(64 * 1024, 'b');
    while (!stop) {
      if (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  Echo echo;
  connect();
  std::atomic<std::uint64_t> got{0};
  auto busy = tech->open("tcp:" + std::to_string(bulk.port));
  ASSERT_TRUE(busy);
  busy->onMessage([&](net::ChannelMessage m) { got += m.data.size(); });
  ASSERT_TRUE(eventually([&] { return got.load() > 8'000'000; }, 20s));
  const auto label = "tcp:" + std::to_string(echo.svc.port);
  auto quiet = tech->open(label);
  ASSERT_TRUE(quiet);
  auto in = tech->inbox(label);
  ASSERT_EQ(in->pop(10s), "OK");
  std::vector<std::chrono::steady_clock::duration> rtt;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint8_t key = 'k';
    ASSERT_TRUE(quiet->sendBinary(std::span(&key, 1)));
    ASSERT_TRUE(in->pop(5s)) << "keystroke " << i;
    rtt.push_back(std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(50ms);
  }
  std::sort(rtt.begin(), rtt.end());
  // A few milliseconds here, under 25 ms with three of these runs at once.
  EXPECT_LT(rtt[rtt.size() / 2], 100ms);
  stop = true;
}

}  // namespace
}  // namespace tolvo::tunnel

