// Additional technicians, the feedback POST and the ICE diagnostics texts.
#include <gmock/gmock.h>

#include "app/session_fixture.h"

namespace tolvo::app::testing {
namespace {

using ::testing::HasSubstr;

class Extra : public SessionFixture {
 public:
  void TearDown() override {
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
  }
  // The main technician connected, then "extra-tech" for Luis; returns Luis's connection.
  std::shared_ptr<FakeConn> joinExtra(bool viewOnly = false) {
    conn->send({{"type", "extra-tech"},
                {"token", "tok-luis"},
                {"techName", "Luis"},
                {"viewOnly", viewOnly}});
    auto c = server.conns.pop();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto auth = (*c)->next();
    EXPECT_TRUE(auth);
    EXPECT_EQ((*auth)["token"], "tok-luis");
    return *c;
  }
};

TEST_F(Extra, JoinsWithHisOwnPeerAndElevationIsAnsweredByTheMainApp) {
  cfg.Unattended = true;
  start();
  auto mainPeer = welcomePresent();
  ASSERT_TRUE(mainPeer);
  auto luis = joinExtra();
  ASSERT_TRUE(luis);
  EXPECT_TRUE(
      eventually([&] { return logs().find("técnico adicional conectado") != std::string::npos; }));
  luis->send({{"type", "welcome"}, {"peerPresent", true}});
  auto luisPeer = rtc->peers.pop();
  ASSERT_TRUE(luisPeer);
  ASSERT_TRUE(luis->nextOf("offer"));
  auto in = openInput(**luisPeer);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["reboot"], true) << "the main session's Unattended";
  in->receive(R"({"t":"elevate"})");
  auto n = in->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"], "El equipo ya está en modo administrador.");
  // His chat lands in the main window, and the user's chat reaches both technicians.
  (*luisPeer)->channel("chat")->receive(R"({"type":"chat","text":"hola, soy Luis"})");
  EXPECT_TRUE(eventually([&] { return ui->chats().size() == 1; }));
  EXPECT_EQ(ui->chats()[0], "Luis: hola, soy Luis");
  ui->typeChat("gracias");
  EXPECT_TRUE(mainPeer->channel("chat")->sent.pop());
  EXPECT_TRUE((*luisPeer)->channel("chat")->sent.pop());
  // "extra-tech" on his own connection is ignored.
  luis->send({{"type", "extra-tech"}, {"token", "tok-x"}, {"techName", "X"}});

  // The main session ends: his ends too, with the client's bye, before the main one closes.
  ui->pressEnd();
  auto bye = luis->nextOf("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "terminada por el cliente");
  ASSERT_TRUE(waitEnd());
  EXPECT_TRUE(luis->closedByAgent);
  EXPECT_THAT(logs(), HasSubstr("técnico adicional fuera"));
  EXPECT_EQ(server.conns.size(), 0u) << "no connection for the ignored extra-tech";
  EXPECT_EQ(ended, 1);
}

TEST_F(Extra, HisByeLeavesTheMainSessionRunning) {
  cfg.Unattended = true;
  start();
  ASSERT_TRUE(welcomePresent());
  auto luis = joinExtra();
  ASSERT_TRUE(luis);
  EXPECT_TRUE(
      eventually([&] { return logs().find("técnico adicional conectado") != std::string::npos; }));
  luis->send({{"type", "bye"}});
  EXPECT_TRUE(eventually([&] { return hasStatus("Luis ha salido de la sesión."); }));
  EXPECT_TRUE(eventually(
      [&] { return logs().find("motivo=\"Luis ha salido de la sesión.\"") != std::string::npos; }));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(ui->messages().empty());
}

TEST_F(Extra, RefusedByTheUser) {
  cfg.Unattended = false;
  ui = std::make_shared<HeadlessUI>(base::discardLogger(), false);
  start();
  ASSERT_TRUE(welcomePresent());
  auto luis = joinExtra(true);
  ASSERT_TRUE(luis);
  auto bye = luis->nextOf("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "rechazada por el cliente");
  EXPECT_TRUE(eventually([&] { return luis->closeCode.load() == 1000; }));
  EXPECT_THAT(logs(), HasSubstr("el usuario rechaza al técnico adicional"));
  EXPECT_THAT(logs(), ::testing::Not(HasSubstr("técnico adicional conectado")));
}

TEST_F(Extra, MainSessionTransferTakesHimAlongQuietly) {
  cfg.Unattended = true;
  cfg.Commands = std::make_shared<CommandQueue>(4);
  start();
  ASSERT_TRUE(welcomePresent());
  auto luis = joinExtra();
  ASSERT_TRUE(luis);
  EXPECT_TRUE(
      eventually([&] { return logs().find("técnico adicional conectado") != std::string::npos; }));
  cfg.Commands->post(Command{"trasladar", {}});
  ASSERT_TRUE(waitEnd());
  EXPECT_FALSE(luis->nextOf("bye", 100ms));
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(hasStatus("Luis ha salido de la sesión."));
}

// ---- feedback -------------------------------------------------------------------------------

struct Posted {
  std::uint16_t port;
  std::string target, body, type;
};

class FeedbackTest : public ::testing::Test {
 public:
  SessionPtr app(std::function<base::Result<net::Response>(std::uint16_t)> answer) {
    Env env;
    env.post = [this, answer](const net::DialOptions& o, const net::Request& r) {
      posted.push_back({o.ports.at(0), r.target, r.body, r.contentType});
      EXPECT_EQ(o.ports.size(), 1u);
      EXPECT_EQ(o.overallTimeout, std::chrono::seconds(20));
      return answer(o.ports[0]);
    };
    platform::Platform p;
    p.screen = std::make_shared<NoCaptureScreen>();
    p.input = std::make_shared<FakeInput>();
    p.ui = std::make_shared<HeadlessUI>(base::discardLogger(), true);
    Config cfg;
    cfg.Host = "consola.test";
    cfg.Ports = {443, 0, 8443};
    auto a = std::make_shared<Session>(p, base::discardLogger(), cfg, env);
    (void)a->mainLink("tok-f", "Ana");
    return a;
  }
  std::vector<Posted> posted;
};

TEST_F(FeedbackTest, TriesPortsUntilOneAnswers) {
  auto a = app([](std::uint16_t port) -> base::Result<net::Response> {
    if (port == 443) return base::fail("conexión rechazada");
    net::Response r;
    r.status = 200;
    r.body = "{}";
    return r;
  });
  auto st = a->sendFeedback({"Eva", "Quesna", "todo bien ñ"});
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].port, 443);
  EXPECT_EQ(posted[1].port, 443);
  EXPECT_EQ(posted[2].port, 8443);
  EXPECT_EQ(posted[2].target, "/api/v1/feedback");
  EXPECT_EQ(posted[2].type, "application/json");
  EXPECT_EQ(
      base::parseJson(posted[2].body).value(),
      (base::Json{
          {"token", "tok-f"}, {"name", "Eva"}, {"company", "Quesna"}, {"comment", "todo bien ñ"}}));
}

TEST_F(FeedbackTest, ARefusalIsTheServersTextAndStopsThere) {
  auto a = app([](std::uint16_t) -> base::Result<net::Response> {
    net::Response r;
    r.status = 400;
    r.body = R"({"error":"comentario demasiado largo"})";
    return r;
  });
  auto st = a->sendFeedback({"", "", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "comentario demasiado largo");
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(FeedbackTest, AllPortsFailingGivesTheLastError) {
  auto a = app([](std::uint16_t port) -> base::Result<net::Response> {
    return base::fail("sin red en " + std::to_string(port));
  });
  auto st = a->sendFeedback({"", "", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sin red en 8443");
}

// ---- diagnostics ----------------------------------------------------------------------------

TEST(Diag, CandidateTypes) {
  struct Case {
    const char* line;
    const char* type;
    bool mdns;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host generation 0", "host", false},
      {"candidate:1 1 udp 2122260223 3f0c1c2e-aa.local 50000 typ host", "host", true},
      {"candidate:2 1 udp 1686052607 1.2.3.4 3478 typ srflx raddr 10.0.0.5 rport 5", "srflx",
       false},
      {"candidate:3 1 tcp 1 10.0.0.9 9 typ relay", "relay", false},
      {"candidate:4 1 udp 1 x.local", "", true},
      {"typ", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto t = candType(c.line);
    EXPECT_EQ(t.type, c.type) << c.line;
    EXPECT_EQ(t.mdns, c.mdns) << c.line;
  }
}

TEST(Diag, PairStatsText) {
  auto ps = pairStats({{"srflx", "relay", "in-progress"},
                       {"host", "host", "succeeded"},
                       {"host", "host", "failed"},
                       {"host", "host", "failed"},
                       {"relay", "host", "succeeded"},
                       {"", "host", "succeeded"}});
  EXPECT_EQ(ps.text, "host/host:failed2+succeeded1,relay/host:succeeded1,srflx/relay:in_progress1");
  EXPECT_EQ(ps.directOk, 1);
  EXPECT_EQ(pairStats({}).text, "");
}

TEST(Diag, TimesAndCounts) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  IceDiag d(t0);
  d.addRemote("candidate:1 1 udp 1 a.local 1 typ host", t0 + 120ms);
  d.addRemote("no type here", t0 + 200ms);
  d.addRemote("candidate:2 1 udp 1 1.2.3.4 1 typ srflx", t0 + 300ms);
  d.connected(t0 + 500ms);
  d.connected(t0 + 900ms);  // a second "connected" keeps the first time
  auto s = d.summary({});
  EXPECT_EQ(s["firstRemoteMs"], 120);
  EXPECT_EQ(s["lastRemoteMs"], 300);
  EXPECT_EQ(s["connectedMs"], 500);
  EXPECT_EQ(s["mdns"], 1);
  EXPECT_EQ(s["remote"], (base::Json{{"host", 1}, {"srflx", 1}}));
  EXPECT_EQ(s["sel"], "");
}

}  // namespace
}  // namespace tolvo::app::testing
