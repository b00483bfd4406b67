// The engine against a second, real libwebrtc peer playing the technician's console, inside the
// private network namespace of netns-run. Signalling is the in-memory fake; everything on the
// WebRTC side is real: offer, answer, trickled candidates, DTLS/SCTP channels.
#include <gmock/gmock.h>

#include <set>

#include "app/real_tech_test.h"
#include "base/text.h"

namespace tolvo::app::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(SessionFixture, RealPeerHelloChatBothWaysAndBye) {
  if (!inPrivateNetwork()) {
    GTEST_SKIP() << "needs its own network namespace: run through src/webrtc/netns-run as root";
  }
  auto factory = net::makeRtcFactory(base::discardLogger());
  ASSERT_TRUE(factory) << factory.error().text();
  env.rtc = *factory;
  env.hostName = nullptr;
  env.localIPv4 = nullptr;
  env.tunnel = [](const std::shared_ptr<Peer>&, std::shared_ptr<net::DataChannel>, int) {
    return base::ok();
  };
  clock = std::make_shared<ScaledClock>(1);  // real time: the engine waits for the network
  env.clock = clock;
  cfg.Feedback = true;
  start("tok-rtc", "Ana");
  // The auth was read by start(); from here the technician's pump reads the agent's messages.
  Technician tech(*factory, conn);
  conn->send({{"type", "welcome"}, {"peerPresent", true}, {"iceServers", nullptr}});

  std::set<std::string> labels;
  for (int i = 0; i < 4; ++i) {
    auto l = tech.arrived.pop(20s);
    ASSERT_TRUE(l) << "only " << i << " channels arrived";
    labels.insert(*l);
  }
  EXPECT_EQ(labels, (std::set<std::string>{"screen", "input", "chat", "files"}));
  auto input = tech.inbox("input");
  auto hello = input->pop(10s);
  ASSERT_TRUE(hello);
  auto h = base::parseJson(*hello).value();
  EXPECT_EQ(h["t"], "hello");
  EXPECT_EQ(h["tunnel"], true);
  EXPECT_EQ(h["audio"], false);
  EXPECT_FALSE(h["host"].get<std::string>().empty());
  EXPECT_THAT(base::dumpJson(h["ips"]), HasSubstr("10.213.0."));
  auto mons = input->pop(10s);
  ASSERT_TRUE(mons);
  EXPECT_EQ(base::parseJson(*mons).value()["t"], "monitors");
  EXPECT_TRUE(eventually(
      [&] {
        return hasStatus(
            "Conectado con Ana (Quesna).\nTu equipo está siendo controlado de forma remota.");
      },
      10s));

  // Chat both ways.
  auto chat = tech.channel("chat");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->sendText(R"({"type":"chat","text":"hola desde la consola ¿qué tal?"})"));
  EXPECT_TRUE(eventually([&] { return ui->chats().size() == 1; }, 10s));
  EXPECT_EQ(ui->chats().at(0), "Ana: hola desde la consola ¿qué tal?");
  ui->typeChat("bien, gracias");
  auto back = tech.inbox("chat")->pop(10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(base::parseJson(*back).value(),
            (base::Json{{"type", "chat"}, {"text", "bien, gracias"}}));


  // Channels the technician opens: a tunnel with a bad port is answered on its own channel.
  auto tun = tech.open("tcp:0");
  ASSERT_TRUE(tun);
  EXPECT_EQ(tech.inbox("tcp:0")->pop(10s), "ERR puerto no válido");

  // The ICE summary comes 5 s after "connected".
  bool sawIce = false;
  for (int i = 0; i < 5 && !sawIce; ++i) {
    auto m = input->pop(8s);
    if (!m) break;
    auto j = base::parseJson(*m).value();
    if (j["t"] == "ice") {
      sawIce = true;
      // A direct route: the remote end may be learnt from its first check before its candidate
      // message arrives (peer-reflexive), which a busy machine makes likely.
      EXPECT_THAT(j["sel"].get<std::string>(), ::testing::AnyOf("host/host", "host/prflx"));
      EXPECT_GE(j["directOk"].get<int>(), 1);
      EXPECT_GT(j["connectedMs"].get<int>(), 0);
    }
  }
  EXPECT_TRUE(sawIce);

  conn->send({{"type", "bye"}, {"reason", "fin"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(tech.failures, 0);
  EXPECT_EQ(ui->feedbacks(),
            std::vector<std::string>{
                "El técnico ha terminado la sesión. La sesión de soporte ha terminado."});
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace tolvo::app::testing
