// The peer: its channels and hello, trickled candidates, channels the technician opens, chat,
// the recording notice and the input commands the engine handles itself.
#include <gmock/gmock.h>

#include "app/session_fixture.h"
#include "base/text.h"

namespace tolvo::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PeerTest : public SessionFixture {
 public:
  void TearDown() override {
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
  }
};

TEST_F(PeerTest, FourChannelsAndAHelloWithEveryKey) {
  cfg.ClientName = "Recepción";
  cfg.Unattended = true;
  start();
  auto pe = welcomePresent({{"viewOnly", true}});
  ASSERT_TRUE(pe);
  EXPECT_THAT(pe->labels(), ElementsAre("screen", "input", "chat", "files"));
  for (const auto& l : pe->labels()) {
    EXPECT_TRUE(pe->channel(l)->opts.ordered) << l;
    EXPECT_FALSE(pe->channel(l)->opts.maxRetransmits) << l;
  }
  auto in = openInput(*pe);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  const base::Json want{{"t", "hello"},
                        {"elevated", false},
                        {"admin", false},
                        {"name", "Recepción"},
                        {"host", "equipo-prueba"},
                        {"ips", {"10.0.0.5"}},
                        {"os", "Linux de prueba"},
                        {"clip", false},
                        {"reboot", true},
                        {"safeMode", false},
                        {"quality", true},
                        {"privacy", false},
                        {"files", false},
                        {"type", false},
                        {"audio", false},
                        {"tunnel", false},
                        {"plain", false},
                        {"viewOnly", true}};
  EXPECT_EQ(*hello, want);
  auto mons = in->nextOf("monitors");
  ASSERT_TRUE(mons);
  EXPECT_EQ((*mons)["sel"], 0);
  ASSERT_EQ((*mons)["list"].size(), 2u);
  EXPECT_EQ((*mons)["list"][0]["w"], 1920);
  EXPECT_EQ((*mons)["list"][1]["x"], 1920);
}

TEST_F(PeerTest, AudioAndFileManagerChannelsWhenThePlatformHasThem) {
  audio = std::make_shared<FakeAudio>();
  withFiles = true;
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  EXPECT_THAT(pe->labels(), ElementsAre("screen", "input", "chat", "files", "audio", "fs"));
  EXPECT_FALSE(pe->channel("audio")->opts.ordered);
  EXPECT_EQ(pe->channel("audio")->opts.maxRetransmits, 0);
  auto hello = openInput(*pe)->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["audio"], true);
  EXPECT_EQ((*hello)["files"], true);
}

TEST_F(PeerTest, OfferAnswerAndCandidatesBothWays) {
  start();
  conn->send({{"type", "welcome"}, {"peerPresent", true}});
  auto pe = rtc->peers.pop();
  ASSERT_TRUE(pe);
  auto offer = conn->nextOf("offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["sdp"], (base::Json{{"type", "offer"}, {"sdp", "v=0 fake offer"}}));

  (*pe)->emitCandidate("candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host generation 0");
  auto ice = conn->nextOf("ice");
  ASSERT_TRUE(ice);
  EXPECT_EQ((*ice)["candidate"]["candidate"],
            "candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host generation 0");
  EXPECT_EQ((*ice)["candidate"]["sdpMid"], "0");
  EXPECT_TRUE((*ice)["candidate"].contains("usernameFragment"));

  conn->send({{"type", "answer"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0 answer"}}}});
  conn->send({{"type", "ice"},
              {"candidate",
               {{"candidate", "candidate:2 1 udp 1 abc.local 4000 typ host"},
                {"sdpMid", "0"},
                {"sdpMLineIndex", 0}}}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock((*pe)->mu);
    return !(*pe)->remote.empty() && !(*pe)->candidates.empty();
  }));
  std::lock_guard lock((*pe)->mu);
  EXPECT_EQ((*pe)->remote[0].sdp, "v=0 answer");
  EXPECT_EQ((*pe)->candidates[0].candidate, "candidate:2 1 udp 1 abc.local 4000 typ host");
}

// Without a tunnel task the build offers no tunnels: the hello says so, a tunnel the page opens
// anyway is refused with the reason, and any other channel it opens is closed unread.
TEST_F(PeerTest, WithoutTunnelsTheHelloSaysSoAndTunnelsAreRefused) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto hello = openInput(*pe)->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["tunnel"], false);
  for (const char* label : {"files2", "screen", "input", "TCP:22"}) {
    auto ch = std::make_shared<FakeChannel>(label, net::ChannelOptions{});
    pe->remoteChannel(ch);
    EXPECT_TRUE(ch->closed) << label;
  }
  for (const char* label : {"tcp:0", "tcp:3389"}) {
    auto ch = std::make_shared<FakeChannel>(label, net::ChannelOptions{});
    pe->remoteChannel(ch);
    ch->open();
    EXPECT_EQ(ch->sent.pop(), std::string(label) == "tcp:0"
                                  ? "ERR puerto no válido"
                                  : "ERR este equipo aún no ofrece conexiones a sus puertos")
        << label;
    EXPECT_TRUE(eventually([&] { return ch->closed.load(); })) << label;
  }
}

TEST_F(PeerTest, TunnelChannelsAreCheckedBeforeTheTunnelTask) {
  Inbox<int> ports;
  env.tunnel = [&](const std::shared_ptr<Peer>&, std::shared_ptr<net::DataChannel>,
                   int port) -> base::Status {
    ports.push(port);
    return base::ok();
  };
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto hello = openInput(*pe)->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["tunnel"], true);
  struct Case {
    std::string label;
    std::string answer;  // empty: closed at once without a word
  };
  const std::vector<Case> cases{
      {"tcp:0", "ERR puerto no válido"},
      {"tcp:65536", "ERR puerto no válido"},
      {"tcp:abc", "ERR puerto no válido"},
      {"tcp:", "ERR puerto no válido"},
      {"tcp:22x", "ERR puerto no válido"},
      {"files2", ""},
      {"TCP:22", ""},
      {"chat", ""},
  };
  for (const auto& c : cases) {
    auto ch = std::make_shared<FakeChannel>(c.label, net::ChannelOptions{});
    pe->remoteChannel(ch);
    if (c.answer.empty()) {
      EXPECT_TRUE(ch->closed) << c.label;
      continue;
    }
    EXPECT_FALSE(ch->closed) << c.label << ": closed before it opened";
    ch->open();
    auto got = ch->sent.pop();
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(*got, c.answer) << c.label;
    EXPECT_TRUE(eventually([&] { return ch->closed.load(); })) << c.label << " stays open";
  }
  EXPECT_FALSE(ports.pop(100ms)) << "no invalid port reaches the task";
}

TEST_F(PeerTest, ViewOnlyRefusesTunnels) {
  env.tunnel = [&](const std::shared_ptr<Peer>&, std::shared_ptr<net::DataChannel>,
                   int) -> base::Status { return base::ok(); };  // offered, but not to him
  start();
  auto pe = welcomePresent({{"viewOnly", true}});
  ASSERT_TRUE(pe);
  auto ch = std::make_shared<FakeChannel>("tcp:22", net::ChannelOptions{});
  pe->remoteChannel(ch);
  ch->open();
  EXPECT_EQ(ch->sent.pop(), "ERR en «Solo ver» no se puede abrir Escritorio remoto ni SSH");
}

TEST_F(PeerTest, ATunnelWithAValidPortGoesToTheTunnelTask) {
  Inbox<int> ports;
  env.tunnel = [&](const std::shared_ptr<Peer>&, std::shared_ptr<net::DataChannel> ch,
                   int port) -> base::Status {
    ports.push(port);
    if (port == 22)
      return base::fail("no hay servidor SSH en este equipo (nada escucha en el puerto 22)");
    (void)ch->sendText("OK");
    return base::ok();
  };
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto ok = std::make_shared<FakeChannel>("tcp:65535", net::ChannelOptions{});
  pe->remoteChannel(ok);
  ok->open();
  EXPECT_EQ(ports.pop(), 65535);
  EXPECT_EQ(ok->sent.pop(), "OK");
  auto refused = std::make_shared<FakeChannel>("tcp:22", net::ChannelOptions{});
  pe->remoteChannel(refused);
  refused->open();
  EXPECT_EQ(ports.pop(), 22);
  EXPECT_EQ(refused->sent.pop(),
            "ERR no hay servidor SSH en este equipo (nada escucha en el puerto 22)");
}

TEST_F(PeerTest, ChatBothWaysCutTo2000CodePoints) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto chat = pe->channel("chat");
  std::string longText;
  for (int i = 0; i < 2500; ++i) longText += (i % 2 ? "ñ" : "a");
  chat->receive("{\"type\":\"nota\",\"text\":\"no\"}");
  chat->receive("no es JSON");
  chat->receive(base::dumpJson(base::Json{{"type", "chat"}, {"text", longText}}));
  chat->receive(R"({"type":"chat","text":"hola 👋"})");
  ASSERT_TRUE(eventually([&] { return ui->chats().size() == 2; }));
  auto chats = ui->chats();
  EXPECT_EQ(chats[0], "Ana: " + base::cutCodePoints(longText, 2000));
  EXPECT_EQ(base::countCodePoints(chats[0]), 2005u);
  EXPECT_EQ(chats[1], "Ana: hola 👋");

  ui->typeChat("buenos días");
  auto sent = chat->sent.pop();
  ASSERT_TRUE(sent);
  EXPECT_EQ(base::parseJson(*sent).value(),
            (base::Json{{"type", "chat"}, {"text", "buenos días"}}));
  EXPECT_EQ(ui->chats().size(), 2u) << "the engine echoes nothing to the local window";
}

TEST_F(PeerTest, RecordingNoticeOnceAndOffOnlyAfterOn) {
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  in->receive(R"({"t":"recording","on":false})");
  in->receive(R"({"t":"recording","on":true})");
  in->receive(R"({"t":"recording","on":true})");
  ASSERT_TRUE(eventually([&] { return hasStatus("● Esta sesión se está grabando"); }));
  EXPECT_FALSE(hasStatus("La grabación de la sesión ha terminado."));
  auto chats = ui->chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_THAT(chats[0],
              ::testing::StartsWith("Tolvo: Aviso: esta sesión de soporte se está grabando"));
  in->receive(R"({"t":"recording","on":false})");
  EXPECT_TRUE(hasStatus("La grabación de la sesión ha terminado."));
  EXPECT_EQ(ui->statuses().back(), "La grabación de la sesión ha terminado.");
}

TEST_F(PeerTest, ElevateAndLockAnswerWithNotices) {
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  in->receive(R"({"t":"elevate"})");
  auto n = in->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"], "El equipo ya está en modo administrador.");
  in->receive(R"({"t":"lock"})");
  n = in->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"],
            "Equipo bloqueado. Para ver la pantalla de bloqueo y desbloquearlo hace falta el modo "
            "administrador.");
  input->lockError = "no se pudo bloquear";
  in->receive(R"({"t":"lock"})");
  n = in->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"], "no se pudo bloquear");
  EXPECT_EQ(input->locks, 2);
  // Unknown types and broken messages are dropped without a word.
  in->receive(R"({"t":"baile"})");
  in->receive("[1,2]");
  in->receive(R"({"t":5})");
  EXPECT_FALSE(in->nextOf("notice", 200ms));
}

// The system refuses every injected event: the log says so once per run of failures, and the
// technician is told once.
TEST_F(PeerTest, AFailedInjectionReachesTheLogAndOnceTheTechnician) {
  input->injectError = "Windows no ha aceptado la entrada simulada (error 5)";
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  for (int i = 0; i < 5; ++i) in->receive(R"({"t":"mm","x":1,"y":1})");
  in->receive(R"({"t":"kd","code":"KeyA"})");
  auto n = in->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"],
            "No se ha podido usar el ratón o el teclado de este equipo: Windows no ha aceptado la "
            "entrada simulada (error 5)");
  EXPECT_FALSE(in->nextOf("notice", 200ms)) << "told once";
  auto count = [&](const std::string& needle) {
    const std::string all = logs();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("la entrada del técnico no llega al equipo"), 1u);
  EXPECT_EQ(input->moves, 5);
  EXPECT_EQ(input->keys, 1);
}

TEST_F(PeerTest, ViewOnlyDropsControlButKeepsViewing) {
  auto [pe, in] = startWithTechnician({{"viewOnly", true}});
  ASSERT_TRUE(in);
  for (const char* t : {"md", "kd", "type", "cad", "privacy", "lock", "wallpaper", "elevate"}) {
    in->receive(base::dumpJson(base::Json{{"t", t}}));
  }
  const int releases = input->releases;
  in->receive(R"({"t":"release"})");
  EXPECT_EQ(input->releases, releases + 1);
  EXPECT_EQ(input->moves, 0);
  EXPECT_EQ(input->keys, 0);
  EXPECT_EQ(input->sases, 0);
  EXPECT_EQ(input->locks, 0);
  EXPECT_FALSE(in->nextOf("notice", 100ms));
}

TEST_F(PeerTest, IceSummaryFiveSecondsAfterConnected) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  pe->stats.selectedPair = "srflx/host";
  pe->stats.pairs = {{"host", "host", "failed"}, {"srflx", "host", "succeeded"}};
  auto in = openInput(*pe);
  ASSERT_TRUE(in->nextOf("monitors"));
  pe->emitCandidate("candidate:1 1 udp 1 10.0.0.5 5000 typ host");
  pe->emitCandidate("candidate:2 1 udp 1 1.2.3.4 5000 typ srflx raddr 10.0.0.5 rport 5000");
  conn->send(
      {{"type", "ice"},
       {"candidate", {{"candidate", "candidate:3 1 udp 1 x.local 9 typ host"}, {"sdpMid", "0"}}}});
  ASSERT_TRUE(conn->nextOf("ice"));
  pe->setState(net::PeerState::Connected);
  auto sum = in->nextOf("ice");
  ASSERT_TRUE(sum);
  EXPECT_EQ((*sum)["sel"], "srflx/host");
  EXPECT_EQ((*sum)["local"], (base::Json{{"host", 1}, {"srflx", 1}}));
  EXPECT_EQ((*sum)["remote"], (base::Json{{"host", 1}}));
  EXPECT_EQ((*sum)["mdns"], 1);
  EXPECT_EQ((*sum)["pairs"], "host/host:failed1,srflx/host:succeeded1");
  EXPECT_EQ((*sum)["directOk"], 1);
  EXPECT_THAT(logs(), HasSubstr("ruta ICE"));
  EXPECT_THAT(logs(), HasSubstr("elegida=srflx/host"));
}

TEST_F(PeerTest, NoIceSummaryWhenThePeerGoesWithinFiveSeconds) {
  clock = std::make_shared<ScaledClock>(10);  // 5 s are 500 ms here
  env.clock = clock;
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  pe->setState(net::PeerState::Connected);
  conn->send({{"type", "peer-left"}});
  ASSERT_TRUE(eventually([&] { return pe->closes.load() == 1; }));
  EXPECT_FALSE(in->nextOf("ice", 800ms));
}

}  // namespace
}  // namespace tolvo::app::testing

namespace tolvo::app::testing {
namespace {

TEST_F(PeerTest, LocalUserHoldsBackPointerAndKeysButNotSettings) {
  auto fl = std::make_shared<FakeLocal>();
  local = fl;
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->nextOf("monitors"));
  const int releases = input->releases;
  fl->on = true;
  auto on = in->nextOf("local");
  ASSERT_TRUE(on) << "the watcher tells the technician";
  EXPECT_EQ((*on)["on"], true);
  EXPECT_EQ(fl->lastWindowMs, 2000) << "a zero LocalWindow means 2 s";
  EXPECT_GT(input->releases.load(), releases);
  for (const char* t : {"mm", "kd", "type", "chars"}) {
    in->receive(base::dumpJson(base::Json{{"t", t}}));
  }
  EXPECT_EQ(input->moves, 0);
  EXPECT_EQ(input->keys, 0);
  fl->on = false;
  auto off = in->nextOf("local");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["on"], false);
  in->receive(R"({"t":"mm","x":1,"y":1})");
  EXPECT_EQ(input->moves, 1);
  EXPECT_THAT(logs(), HasSubstr("prioridad del usuario local"));
}

TEST_F(PeerTest, NegativeLocalWindowTurnsLocalPriorityOff) {
  auto fl = std::make_shared<FakeLocal>();
  fl->on = true;
  local = fl;
  cfg.LocalWindow = std::chrono::nanoseconds(-1);
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  in->receive(R"({"t":"mm","x":1,"y":1})");
  EXPECT_EQ(input->moves, 1);
  EXPECT_FALSE(in->nextOf("local", 300ms));
  EXPECT_EQ(fl->lastWindowMs, 0) << "never asked";
}

class CountingPlain final : public platform::PlainDesktop {
 public:
  std::atomic<int> held{0};
  void acquire() override { ++held; }
  void release() override { --held; }
};

// The input commands that belong to the stream reach this peer's stream: monitor selection is
// answered with the list, a quality change is logged and tells the economy state, the plain
// desktop is held while asked for and handed back when the peer goes.
TEST_F(PeerTest, StreamCommandsReachThePeersStream) {
  auto plain = std::make_shared<CountingPlain>();
  plainDesktop = plain;
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["plain"], true);
  auto mons = in->nextOf("monitors");
  ASSERT_TRUE(mons);
  EXPECT_EQ((*mons)["sel"], 0);

  in->receive(R"({"t":"monitor","i":1})");
  mons = in->nextOf("monitors");
  ASSERT_TRUE(mons);
  EXPECT_EQ((*mons)["sel"], 1);
  in->receive(R"({"t":"monitor","i":7})");
  mons = in->nextOf("monitors");
  ASSERT_TRUE(mons) << "a missing monitor is still answered";
  EXPECT_EQ((*mons)["sel"], 1);

  in->receive(R"({"t":"quality","q":"fast"})");
  auto eco = in->nextOf("eco");
  ASSERT_TRUE(eco);
  EXPECT_EQ((*eco)["on"], false);
  EXPECT_TRUE(eventually([&] { return logs().find("calidad de imagen") != std::string::npos; }));

  in->receive(R"({"t":"wallpaper","on":true})");
  EXPECT_TRUE(eventually([&] { return plain->held == 1; }));
  in->receive(R"({"t":"wallpaper","on":true})");
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(plain->held, 0) << "the plain desktop is handed back when the peer closes";
}

}  // namespace
}  // namespace tolvo::app::testing
