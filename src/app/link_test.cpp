// The links of a session under stress: what the engine's threads post while a loop cannot read,
// the end reaching every technician at once, and every channel read from the moment it exists.
#include <gmock/gmock.h>

#include <filesystem>

#include "app/session_fixture.h"

namespace tolvo::app::testing {
namespace {

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class LinkTest : public SessionFixture {
 public:
  void TearDown() override {
    server.refuse = false;
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
  }
  std::shared_ptr<FakeConn> joinExtra() {
    conn->send({{"type", "extra-tech"}, {"token", "tok-luis"}, {"techName", "Luis"}});
    auto c = server.conns.pop();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->next());  // auth
    EXPECT_TRUE(eventually(
        [&] { return logs().find("técnico adicional conectado") != std::string::npos; }));
    return *c;
  }
};

// A technician sending "lock" in a loop while the signalling reconnects: the loop is not reading,
// and yet the helper neither grows threads nor queues the flood; once back, it locks once.
TEST_F(LinkTest, ALockFloodDuringAReconnectStaysFlatAndLocksOnce) {
  clock = std::make_shared<ScaledClock>(10);  // the 150 s of reconnecting last 15 s
  env.clock = clock;
  auto [pe, in] = startWithTechnician();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->nextOf("monitors"));
  server.refuse = true;
  conn->drop();
  ASSERT_TRUE(eventually([&] { return hasStatus("Reconectando con el servidor de soporte…"); }));
  const auto before = threadCount();
  for (int i = 0; i < 20000; ++i) in->receive(R"({"t":"lock"})");
  EXPECT_LE(threadCount(), before + 2);
  EXPECT_EQ(input->locks, 0) << "the loop is still reconnecting";

  server.refuse = false;
  auto back = server.conns.pop(10s);
  ASSERT_TRUE(back) << "the helper did not reconnect";
  conn = *back;
  ASSERT_TRUE(conn->next());  // auth
  auto n = in->nextOf("notice", 10s);
  ASSERT_TRUE(n);
  EXPECT_THAT((*n)["msg"].get<std::string>(), ::testing::StartsWith("Equipo bloqueado."));
  EXPECT_FALSE(in->nextOf("notice", 300ms)) << "one lock for the whole flood";
  EXPECT_EQ(input->locks, 1);
  EXPECT_FALSE(finished);
  // A lock asked for after that one is a new one.
  in->receive(R"({"t":"lock"})");
  EXPECT_TRUE(in->nextOf("notice"));
  EXPECT_EQ(input->locks, 2);
}

// The session ends while an additional technician's signalling is down: his reconnect pauses end
// with it, so the helper does not wait for them.
TEST_F(LinkTest, TheEndReachesAnAdditionalTechnicianInHisReconnect) {
  clock = std::make_shared<ScaledClock>(1);
  env.clock = clock;
  cfg.Unattended = true;
  start();
  ASSERT_TRUE(welcomePresent());
  auto luis = joinExtra();
  ASSERT_TRUE(luis);
  server.refuse = true;
  luis->drop();
  ASSERT_TRUE(eventually([&] { return hasStatus("Reconectando con el servidor de soporte…"); }));
  const auto t0 = std::chrono::steady_clock::now();
  ui->pressEnd();
  ASSERT_TRUE(eventually([&] { return finished.load(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(ended, 1);
  EXPECT_THAT(logs(), ::testing::HasSubstr("técnico adicional fuera"));
}

// Every channel the agent makes is read from before the technician can send on it, "screen"
// included (nothing that arrives there is kept).
TEST_F(LinkTest, EveryChannelIsListenedToBeforeTheOffer) {
  audio = std::make_shared<FakeAudio>();
  withFiles = true;
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  for (const auto& l : pe->labels()) EXPECT_TRUE(pe->channel(l)->listened()) << l;
  auto screenCh = pe->channel("screen");
  screenCh->receive(std::string(1 << 20, 'x'));
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
}

// The technician's name changes on the loop ("tech-changed") while his chat arrives on another
// thread: every line carries one whole name.
TEST_F(LinkTest, ChatDuringATechnicianChangeCarriesAWholeName) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto chat = pe->channel("chat");
  std::jthread talker([&](std::stop_token st) {
    for (int i = 0; i < 200 && !st.stop_requested(); ++i) {
      chat->receive(R"({"type":"chat","text":"hola"})");
    }
  });
  const std::vector<std::string> names{"Beatriz Fernández de Córdoba", "Ana"};
  for (int i = 0; i < 100; ++i) {
    conn->send({{"type", "tech-changed"}, {"techName", names[i % 2]}});
  }
  talker.join();
  ASSERT_TRUE(eventually([&] {
    auto c = ui->chats();
    return std::count_if(c.begin(), c.end(),
                         [](const std::string& s) { return s.ends_with(": hola"); }) == 200;
  }));
  for (const auto& line : ui->chats()) {
    if (!line.ends_with(": hola")) continue;
    const auto name = line.substr(0, line.size() - 6);
    EXPECT_TRUE(name == names[0] || name == names[1]) << line;
  }
}

}  // namespace
}  // namespace tolvo::app::testing
