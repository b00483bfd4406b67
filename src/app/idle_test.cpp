// The technician-inactivity guard, driven on the main link with a fake peer.
#include <gmock/gmock.h>

#include "app/fake_engine.h"
#include "app/session.h"

namespace tolvo::app::testing {
namespace {

class Idle : public ::testing::Test {
 public:
  void make(std::chrono::nanoseconds limit) {
    env.dial = server.dialer();
    env.rtc = rtc;
    env.clock = std::make_shared<ScaledClock>(1000);
    env.hostName = [] { return std::string("h"); };
    env.localIPv4 = [] { return std::vector<std::string>{}; };
    platform::Platform p;
    p.screen = std::make_shared<NoCaptureScreen>();
    p.input = std::make_shared<FakeInput>();
    p.ui = ui;
    Config cfg;
    cfg.Host = "h";
    cfg.Ports = {443};
    cfg.IdleLimit = limit;
    session = std::make_shared<Session>(p, base::discardLogger(), cfg, env);
    a = session->mainLink("tok", "Ana");
    auto s = a->dial();
    ASSERT_TRUE(s);
    a->setSig(*s);
    conn = *server.conns.pop();
    ASSERT_TRUE(conn->next());  // auth
    a->techPresent = true;
    a->startPeer();
    ASSERT_TRUE(a->peer);
    fake = *rtc->peers.pop();
  }
  void TearDown() override {
    if (a) {
      a->closePeer();
      a->abort();
      a.reset();
    }
    session.reset();
  }
  // Last activity `ago` before now.
  void idleFor(std::chrono::nanoseconds ago) {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    a->peer->act.setLastAct((now - ago).count());
  }
  std::optional<std::string> notice() {
    auto j = fake->channel("input")->nextOf("notice", 100ms);
    if (!j) return std::nullopt;
    return (*j)["msg"].get<std::string>();
  }

  FakeSignalServer server;
  std::shared_ptr<FakeRtc> rtc = std::make_shared<FakeRtc>();
  std::shared_ptr<HeadlessUI> ui = std::make_shared<HeadlessUI>(base::discardLogger(), true);
  Env env;
  SessionPtr session;
  LinkPtr a;
  std::shared_ptr<FakeConn> conn;
  std::shared_ptr<FakePeer> fake;
};

TEST_F(Idle, DefaultLimitWarnsOnceThenEndsAfterFiveHours) {
  ASSERT_NO_FATAL_FAILURE(make(std::chrono::nanoseconds::zero()));
  idleFor(std::chrono::hours(4) + std::chrono::minutes(50));
  EXPECT_FALSE(a->checkIdle());
  EXPECT_FALSE(notice());
  idleFor(std::chrono::hours(4) + std::chrono::minutes(55) + std::chrono::seconds(30));
  EXPECT_FALSE(a->checkIdle());
  EXPECT_EQ(notice(),
            "Llevas mucho tiempo sin usar el equipo remoto: la sesión se cerrará en 5 minutos por "
            "inactividad. Mueve el ratón sobre la pantalla para seguir.");
  EXPECT_FALSE(a->checkIdle());
  EXPECT_FALSE(notice()) << "warned once";
  // Activity clears the warning; a later stretch warns again.
  a->peer->touch();
  EXPECT_FALSE(a->checkIdle());
  idleFor(std::chrono::hours(4) + std::chrono::minutes(59) + std::chrono::seconds(30));
  EXPECT_FALSE(a->checkIdle());
  EXPECT_EQ(notice(),
            "Llevas mucho tiempo sin usar el equipo remoto: la sesión se cerrará en 1 minuto por "
            "inactividad. Mueve el ratón sobre la pantalla para seguir.");
  idleFor(std::chrono::hours(5));
  EXPECT_TRUE(a->checkIdle());
}

TEST_F(Idle, TheLoopEndsWithTheIdleMessage) {
  ASSERT_NO_FATAL_FAILURE(make(std::chrono::minutes(8)));
  idleFor(std::chrono::minutes(6) + std::chrono::seconds(1));  // margin is 2 min for 8 min
  EXPECT_FALSE(a->checkIdle());
  EXPECT_THAT(notice().value_or(""), ::testing::HasSubstr("se cerrará en 2 minutos"));
  idleFor(std::chrono::minutes(9));
  ASSERT_TRUE(a->post(Event{.kind = kIdleTick}));
  EXPECT_EQ(a->run(),
            Outcome::said("Sesión cerrada por inactividad del técnico (8 min sin usar el equipo)."));
  auto bye = conn->nextOf("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["reason"], "inactividad del técnico");
}

TEST_F(Idle, SettingsMessagesDoNotCountAsActivity) {
  ASSERT_NO_FATAL_FAILURE(make(std::chrono::minutes(8)));
  auto in = fake->channel("input");
  in->open();
  idleFor(std::chrono::minutes(9));
  for (const char* m :
       {R"({"t":"quality","q":"fast"})", R"({"t":"view","w":10,"h":10})", R"({"t":"release"})"}) {
    in->receive(m);
  }
  EXPECT_TRUE(a->checkIdle());
  in->receive(R"({"t":"mm","x":1,"y":2})");
  EXPECT_FALSE(a->checkIdle());
}

}  // namespace
}  // namespace tolvo::app::testing

namespace tolvo::app::testing {
namespace {

TEST_F(Idle, AuditMessagesGoOnTheCurrentConnection) {
  ASSERT_NO_FATAL_FAILURE(make(std::chrono::minutes(8)));
  a->audit("tunel-abierto", "conexión al puerto 22 del equipo");
  auto m = conn->nextOf("audit");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (base::Json{{"type", "audit"},
                            {"action", "tunel-abierto"},
                            {"detail", "conexión al puerto 22 del equipo"}}));
  // Without a connection nothing is sent (and nothing waits).
  a->setSig(nullptr);
  a->audit("archivo-borrado", "C:\\x");
  EXPECT_FALSE(conn->nextOf("audit", 100ms));
}

// The additional technician's window: his texts reach the main window, the rest is the main
// session's business.
TEST(LinkUI, ForwardsStatusChatQuestionsAndFilesOnly) {
  auto main = std::make_shared<HeadlessUI>(base::discardLogger(), true);
  auto link = linkUI(main);
  bool ended = false;
  platform::UIEvents ev;
  ev.onEnd = [&] { ended = true; };
  main->run("Ana", ev);
  link->run("Luis", platform::UIEvents{});
  link->setStatus("Luis ha salido de la sesión.");
  link->chat("Luis", "hola");
  EXPECT_TRUE(link->ask("¿Lo permites?"));
  link->message("no se ve");
  link->feedback("no se ve", [](const platform::FeedbackForm&) { return base::ok(); });
  link->close();
  main->pressEnd();
  EXPECT_TRUE(ended) << "run() of the link must not replace the main window's callbacks";
  EXPECT_EQ(main->statuses(), std::vector<std::string>{"Luis ha salido de la sesión."});
  EXPECT_EQ(main->chats(), std::vector<std::string>{"Luis: hola"});
  EXPECT_TRUE(main->messages().empty());
  EXPECT_TRUE(main->feedbacks().empty());
  EXPECT_FALSE(main->closed());
}

}  // namespace
}  // namespace tolvo::app::testing
