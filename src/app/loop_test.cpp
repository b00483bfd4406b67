// The event loop and the end of a session: who ends it, what the user and the technician are
// told, and which late events are ignored.
#include <gmock/gmock.h>

#include "app/session_fixture.h"

namespace tolvo::app::testing {
namespace {

using ::testing::HasSubstr;

using Session = SessionFixture;

TEST_F(Session, FirstConnectionFailingIsTheOnlyError) {
  server.refuse = true;
  auto st = RunDirect("tok", "Ana", platformRecord(), log, cfg, env);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("conexión rechazada"));
  // Current port first, then every configured port.
  EXPECT_EQ(server.ports(), (std::vector<std::uint16_t>{443, 443, 8443}));
  EXPECT_EQ(ended, 0);
}

TEST_F(Session, AuthenticatesWithTheReadLimitAndWaitsForTheTechnician) {
  start("tok-abc", "Ana");
  EXPECT_EQ(conn->readLimit, 262144u);
  conn->send({{"type", "welcome"}, {"peerPresent", false}, {"techName", "Ana María"}});
  EXPECT_TRUE(eventually([&] { return hasStatus("Esperando a que Ana María se conecte…"); }));
  EXPECT_EQ(rtc->made, 0);
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
}

TEST_F(Session, WelcomeIceServersReplaceTheListOnlyWhenGiven) {
  start();
  conn->send({{"type", "welcome"},
              {"peerPresent", false},
              {"iceServers",
               {{{"urls", {"turn:10.0.0.1:3478"}}, {"username", "u"}, {"credential", "c"}}}}});
  conn->send({{"type", "welcome"}, {"peerPresent", true}, {"iceServers", nullptr}});
  auto pe = rtc->peers.pop();
  ASSERT_TRUE(pe);
  ASSERT_EQ((*pe)->ice.size(), 1u);
  EXPECT_EQ((*pe)->ice[0].urls, std::vector<std::string>{"turn:10.0.0.1:3478"});
  EXPECT_EQ((*pe)->ice[0].credential, "c");
  // A second welcome with the technician present while a peer exists makes no second peer.
  conn->send({{"type", "welcome"}, {"peerPresent", true}});
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(rtc->made, 1);
}

TEST_F(Session, PeerStatesOfTheCurrentPeerOnly) {
  start();
  auto first = welcomePresent();
  ASSERT_TRUE(first);
  EXPECT_TRUE(eventually([&] { return hasStatus("Conectando con Ana…"); }));
  // "peer-joined" rebuilds the peer: the first one is closed and its keys are released.
  const int releasesBefore = input->releases;
  conn->send({{"type", "peer-joined"}});
  auto second = rtc->peers.pop();
  ASSERT_TRUE(second);
  ASSERT_TRUE(conn->nextOf("offer"));  // the new peer is current once its offer went out
  EXPECT_TRUE(eventually([&] { return first->closes.load() == 1; }));
  EXPECT_GT(input->releases.load(), releasesBefore);

  // The old peer's news changes nothing.
  first->setState(net::PeerState::Connected);
  first->setState(net::PeerState::Failed);
  // The current peer's does.
  (*second)->setState(net::PeerState::Disconnected);
  EXPECT_TRUE(eventually([&] { return hasStatus("Conexión inestable, reintentando…"); }));
  (*second)->setState(net::PeerState::Connected);
  EXPECT_TRUE(eventually([&] {
    return hasStatus(
        "Conectado con Ana (Quesna).\nTu equipo está siendo controlado de forma remota.");
  }));
  EXPECT_FALSE(hasStatus("No se ha podido conectar con Ana. Reintentando…"));
  EXPECT_EQ(rtc->made, 2);

  // A failure of the current peer rebuilds it while the technician is there.
  (*second)->setState(net::PeerState::Failed);
  auto third = rtc->peers.pop();
  ASSERT_TRUE(third);
  EXPECT_TRUE(hasStatus("No se ha podido conectar con Ana. Reintentando…"));
  EXPECT_TRUE(eventually([&] { return (*second)->closes.load() == 1; }));

  conn->send({{"type", "peer-left"}});
  EXPECT_TRUE(
      eventually([&] { return hasStatus("Ana se ha desconectado. Esperando a que vuelva…"); }));
  EXPECT_TRUE(eventually([&] { return (*third)->closes.load() == 1; }));
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
}

// How each way of ending is told to the technician, the service and the user.
struct EndCase {
  const char* name;
  std::function<void(SessionFixture&)> act;
  const char* bye;       // reason of the "bye" sent, or null for none
  bool reported;         // OnEnded called
  const char* message;   // message box text, or null
  const char* feedback;  // feedback heading, or null
};

class Endings : public SessionFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Endings, TellTheRightPeople) {
  const auto& c = GetParam();
  cfg.Silent = false;
  cfg.Feedback = c.feedback != nullptr;
  start();
  ASSERT_TRUE(welcomePresent());  // a technician connected: feedback may be offered
  c.act(*this);
  ASSERT_TRUE(waitEnd());
  EXPECT_TRUE(result);
  std::optional<std::string> bye;
  while (auto m = conn->next(100ms)) {
    if ((*m)["type"] == "bye") bye = (*m)["reason"].get<std::string>();
  }
  if (c.bye) {
    EXPECT_EQ(bye, std::string(c.bye));
  } else {
    EXPECT_FALSE(bye) << *bye;
  }
  EXPECT_EQ(ended.load(), c.reported ? 1 : 0);
  auto msgs = ui->messages();
  if (c.message) {
    EXPECT_EQ(msgs, std::vector<std::string>{c.message});
  } else {
    EXPECT_TRUE(msgs.empty()) << msgs.front();
  }
  auto fb = ui->feedbacks();
  if (c.feedback) {
    EXPECT_EQ(fb, std::vector<std::string>{c.feedback});
  } else {
    EXPECT_TRUE(fb.empty());
  }
  EXPECT_TRUE(ui->closed());
  EXPECT_EQ(selfDeleted.load(), 1);
  EXPECT_TRUE(conn->closedByAgent);
}

INSTANTIATE_TEST_SUITE_P(
    , Endings,
    ::testing::Values(
        EndCase{"TechnicianByeWithFeedback",
                [](SessionFixture& f) {
                  f.conn->send({{"type", "bye"}, {"reason", "x"}});
                },
                nullptr, true, nullptr,
                "El técnico ha terminado la sesión. La sesión de soporte ha terminado."},
        EndCase{"TechnicianByeMessage",
                [](SessionFixture& f) {
                  f.conn->send({{"type", "bye"}});
                },
                nullptr, true,
                "El técnico ha terminado la sesión.\n\nLa sesión de soporte ha terminado.",
                nullptr},
        EndCase{"EndButtonNoMessage", [](SessionFixture& f) { f.ui->pressEnd(); },
                "terminada por el cliente", true, nullptr, nullptr},
        EndCase{"EndButtonWithFeedback", [](SessionFixture& f) { f.ui->pressEnd(); },
                "terminada por el cliente", true, nullptr,
                "Has terminado la sesión de soporte. La sesión de soporte ha terminado."},
        EndCase{"Replaced",
                [](SessionFixture& f) {
                  f.conn->drop(SignalClose{4000, "sustituido por una conexión nueva"});
                },
                nullptr, false, nullptr, nullptr},
        EndCase{"InvalidToken",
                [](SessionFixture& f) {
                  f.conn->send({{"type", "error"}, {"error", "otra cosa"}});
                  f.conn->send({{"type", "error"}, {"error", "token no válido"}});
                },
                nullptr, true, "La sesión ya no es válida.\n\nLa sesión de soporte ha terminado.",
                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's orders, through the command queue.
class Commands : public SessionFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(Commands, EndTheSession) {
  const std::string kind = GetParam();
  cfg.Silent = false;
  cfg.Commands = std::make_shared<CommandQueue>(4);
  start();
  ASSERT_TRUE(welcomePresent());
  cfg.Commands->post(Command{kind, {}});
  ASSERT_TRUE(waitEnd());
  std::optional<std::string> bye;
  while (auto m = conn->next(100ms)) {
    if ((*m)["type"] == "bye") bye = (*m)["reason"].get<std::string>();
  }
  EXPECT_TRUE(ui->messages().empty());
  if (kind == "desconectar") {
    EXPECT_EQ(bye, "desconectado por el usuario del equipo");
    EXPECT_EQ(ended, 1);
  } else if (kind == kScreenGone) {
    // Ended for good: the service hears of it and starts no helper on whatever display follows.
    EXPECT_EQ(bye, "la pantalla del equipo se ha cerrado");
    EXPECT_EQ(ended, 1);
  } else {
    EXPECT_FALSE(bye);
    EXPECT_EQ(ended, 0);
    EXPECT_THAT(logs(), HasSubstr(kind == "reiniciar" ? "el equipo se reinicia"
                                                      : "la consola ha cambiado de sesión"));
    EXPECT_THAT(logs(), HasSubstr("continúa en modo administrador"));
  }
}

INSTANTIATE_TEST_SUITE_P(, Commands,
                         ::testing::Values("desconectar", "reiniciar", "trasladar",
                                           kScreenGone.data()));

TEST_F(Session, UnknownCommandsAreIgnored) {
  cfg.Commands = std::make_shared<CommandQueue>(4);
  start();
  cfg.Commands->post(Command{"formatear", {}});
  cfg.Commands->post(Command{"enviar", {"/tmp/a.txt"}});
  conn->send({{"type", "welcome"}, {"peerPresent", false}});
  EXPECT_TRUE(eventually([&] { return hasStatus("Esperando a que Ana se conecte…"); }));
  EXPECT_FALSE(finished);
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
}

TEST_F(Session, LostSignallingReconnectsOnTheSamePortsAndAuthenticatesAgain) {
  start("tok-r");
  conn->drop();
  auto again = server.conns.pop();
  ASSERT_TRUE(again);
  auto auth = (*again)->next();
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["token"], "tok-r");
  EXPECT_TRUE(hasStatus("Reconectando con el servidor de soporte…"));
  EXPECT_TRUE(
      eventually([&] { return logs().find("señalización reconectada") != std::string::npos; }));
  conn = *again;
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(ui->feedbacks().size(), 0u);
}

TEST_F(Session, ReconnectGivesUpAfter150Seconds) {
  cfg.Silent = false;
  clock = std::make_shared<ScaledClock>(100);  // 1.5 s of real time; coarse enough to count
  env.clock = clock;
  start();
  server.refuse = true;
  const auto t0 = clock->now();
  conn->drop();
  ASSERT_TRUE(waitEnd());
  const auto took = clock->now() - t0;
  EXPECT_GE(took, 150s);
  EXPECT_LT(took, 160s);
  EXPECT_EQ(ui->messages(),
            std::vector<std::string>{"Se ha perdido la conexión con el servidor de soporte.\n\nLa "
                                     "sesión de soporte ha terminado."});
  EXPECT_EQ(ended, 1);
  // 10 tries half a second apart, then one every 3 s: 58 in 150 s (each over 3 ports).
  const auto dials = server.ports().size() - 1;
  EXPECT_GE(dials / 3, 55u);
  EXPECT_LE(dials / 3, 59u);
}

// The loop's rules for late news, driven directly.
TEST(Loop, LostEventOfAnOlderConnectionIsIgnored) {
  FakeSignalServer server;
  Env env;
  env.dial = server.dialer();
  env.clock = std::make_shared<ScaledClock>(1000);
  auto ui = std::make_shared<HeadlessUI>(base::discardLogger(), true);
  platform::Platform p;
  p.screen = std::make_shared<NoCaptureScreen>();
  p.input = std::make_shared<FakeInput>();
  p.ui = ui;
  Config cfg;
  cfg.Host = "h";
  cfg.Ports = {443};
  auto session = std::make_shared<app::Session>(p, base::discardLogger(), cfg, env);
  auto a = session->mainLink("tok", "Ana");
  auto older = std::make_shared<SignalConn>(nullptr, 443);
  auto current = a->dial();
  ASSERT_TRUE(current);
  a->setSig(*current);
  ASSERT_TRUE(a->post(Event{.kind = kSignalLost, .src = older}));
  ASSERT_TRUE(a->post(Event{.kind = kEndButton}));
  EXPECT_EQ(a->run(), Outcome::ended());
  EXPECT_EQ(server.ports().size(), 1u) << "a stale loss must not reconnect";
  EXPECT_TRUE(ui->statuses().empty());
  a->abort();
}

TEST(Loop, IdleEndNamesTheLimit) {
  EXPECT_EQ(humanDur(std::chrono::hours(5)), "5 horas");
  EXPECT_EQ(humanDur(std::chrono::hours(1)), "1 hora");
  EXPECT_EQ(humanDur(std::chrono::minutes(150)), "150 min");
  EXPECT_EQ(humanDur(45s), "45 s");
  EXPECT_EQ(humanDur(std::chrono::minutes(90) + 30s), "90 min");
}

TEST(CommandJson, DecodesAndEncodes) {
  auto c = decodeCommand(R"({"CMD":"enviar","paths":["C:\\a.txt"],"otro":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "enviar");
  EXPECT_EQ(c->Paths, std::vector<std::string>{"C:\\a.txt"});
  EXPECT_EQ(encodeCommand(Command{"desconectar", {}}), R"({"cmd":"desconectar"})");
  EXPECT_FALSE(decodeCommand(R"({"cmd":5})"));
}

}  // namespace
}  // namespace tolvo::app::testing
