// Privacy as a technician's peer reaches it: the hello key, replies on "input", the wish
// withdrawn when the peer goes, the escape told on the channel, and view-only kept out.
#include <gmock/gmock.h>

#include "app/session_fixture.h"
#include "privacy/fake_privacy.h"

namespace tolvo::app::testing {
namespace {

class PrivacyPeerTest : public SessionFixture {
 public:
  void TearDown() override {
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
  }
  std::shared_ptr<privacy::FakePrivacy> svc = std::make_shared<privacy::FakePrivacy>();
};

TEST_F(PrivacyPeerTest, WithoutAServiceTheHelloSaysNoAndRequestsAreAnsweredSo) {
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["privacy"], false);
  in->receive(R"({"t":"privacy","block":true,"black":false})");
  auto reply = in->nextOf("privacy");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      base::Json::parse(
          R"({"t":"privacy","block":false,"black":false,"error":"este equipo no lo admite"})"));
}

TEST_F(PrivacyPeerTest, RequestEscapeAndThePeerLeaving) {
  privacy = svc;
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  auto hello = in->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["privacy"], true);

  in->receive(R"({"t":"privacy","block":false,"black":true})");
  auto reply = in->nextOf("privacy");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, base::Json::parse(R"({"t":"privacy","block":true,"black":true})"));
  EXPECT_EQ(svc->state(), std::pair(true, true));
  EXPECT_TRUE(
      hasStatus("El técnico está trabajando con la pantalla en negro. Para usar el equipo, pulsa "
                "Ctrl+Alt+Fin."));

  svc->press();
  auto escaped = in->nextOf("privacy");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["escaped"], true);
  EXPECT_EQ(svc->state(), std::pair(false, false));

  in->receive(R"({"t":"privacy","block":true,"black":false})");
  ASSERT_TRUE(in->nextOf("privacy"));
  EXPECT_EQ(svc->state(), std::pair(true, false));
  // The technician goes: his wish goes with him.
  conn->send({{"type", "peer-left"}});
  ASSERT_TRUE(eventually([&] { return pe->closes.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return svc->state() == std::pair(false, false); }));
}

// The main technician blocks, an additional one asks for the black screen: one state for the
// machine. When the additional one leaves, the screen comes back and input stays blocked,
// without a new status text.
TEST_F(PrivacyPeerTest, TwoTechniciansShareOneStateAndTheSecondLeaving) {
  privacy = svc;
  cfg.Unattended = true;
  start();
  auto mainPeer = welcomePresent();
  ASSERT_TRUE(mainPeer);
  auto in = openInput(*mainPeer);
  ASSERT_TRUE(in->nextOf("hello"));
  in->receive(R"({"t":"privacy","block":true,"black":false})");
  ASSERT_TRUE(in->nextOf("privacy"));

  conn->send({{"type", "extra-tech"}, {"token", "tok-luis"}, {"techName", "Luis"}});
  auto luis = server.conns.pop();
  ASSERT_TRUE(luis);
  ASSERT_TRUE((*luis)->next());  // auth
  (*luis)->send({{"type", "welcome"}, {"peerPresent", true}});
  auto luisPeer = rtc->peers.pop();
  ASSERT_TRUE(luisPeer);
  ASSERT_TRUE((*luis)->nextOf("offer"));
  auto luisIn = openInput(**luisPeer);
  ASSERT_TRUE(luisIn->nextOf("hello"));
  luisIn->receive(R"({"t":"privacy","block":false,"black":true})");
  auto reply = luisIn->nextOf("privacy");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, base::Json::parse(R"({"t":"privacy","block":true,"black":true})"));
  EXPECT_EQ(svc->state(), std::pair(true, true));
  // Luis's link shows its own texts on the same window; only privacy's are counted.
  auto privacyTexts = [&] {
    int n = 0;
    for (const auto& t : ui->statuses()) {
      n += t.starts_with("El técnico") || t.starts_with("Ya puedes volver");
    }
    return n;
  };
  EXPECT_EQ(privacyTexts(), 2);

  (*luis)->send({{"type", "bye"}});
  EXPECT_TRUE(eventually([&] { return svc->state() == std::pair(true, false); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(privacyTexts(), 2);
  // The escape goes to the one still wishing.
  svc->press();
  auto escaped = in->nextOf("privacy");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["escaped"], true);
}

TEST_F(PrivacyPeerTest, ViewOnlyTechniciansCannotAsk) {
  privacy = svc;
  auto [pe, in] = startWithTechnician({{"viewOnly", true}});
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->nextOf("hello"));
  in->receive(R"({"t":"privacy","block":true,"black":true})");
  EXPECT_FALSE(in->nextOf("privacy", 500ms));
  std::lock_guard lock(svc->mu);
  EXPECT_TRUE(svc->calls.empty());
}

}  // namespace
}  // namespace tolvo::app::testing
