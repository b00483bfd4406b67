// The WebSocket client of the system's network stack against the dev console's agent channel (a
// server that is not ours): whole messages from concurrent writers, close codes both ways, the
// read limit and a local close that ends a waiting read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent/devconsole_fixture.h"
#include "net/websocket.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::DevConsole;
using testing::json;

class ConsoleWebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { console = new DevConsole(); }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }

  // An authenticated agent channel, its welcome already read.
  std::unique_ptr<net::WebSocket> open() {
    dev = console->addDevice();
    id = dev["deviceId"];
    net::DialOptions o;
    o.host = "127.0.0.1";
    o.ports = {static_cast<std::uint16_t>(console->httpsPort)};
    o.caFile = testing::consoleTrust(*console);
    o.insecure = o.caFile.empty();
    o.proxy = net::ProxySettings{};
    auto ws = net::WebSocket::dial(o, "/api/v1/agent/ws", 10s);
    EXPECT_TRUE(ws) << ws.error().text();
    if (!ws) return nullptr;
    auto auth = json{{"type", "agent-auth"}, {"deviceId", id}, {"secret", dev["secret"]}};
    EXPECT_TRUE((*ws)->writeText(auth.dump()));
    auto welcome = (*ws)->read();
    EXPECT_TRUE(welcome && json::parse(welcome->data)["type"] == "welcome");
    return std::move(*ws);
  }

  static DevConsole* console;
  json dev;
  std::string id;
};
DevConsole* ConsoleWebSocketTest::console = nullptr;

TEST_F(ConsoleWebSocketTest, ConcurrentWritersEachArriveWholeAndInTheirOwnOrder) {
  auto ws = open();
  ASSERT_TRUE(ws);
  constexpr int kWriters = 6, kEach = 40;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes cross the stacks' buffer sizes, so a message that went out in pieces would show.
        const std::string pad((w * 7919 + i * 104729) % 70000, 'a' + w);
        auto st = ws->writeText(json{{"w", w}, {"i", i}, {"pad", pad}}.dump());
        EXPECT_TRUE(st) << st.error().text();
      }
    });
  }
  writers.clear();
  ASSERT_TRUE(DevConsole::waitUntil(
      [&] { return console->messages(id).size() >= 1 + kWriters * kEach; }));
  std::vector<int> next(kWriters, 0);
  for (const auto& m : console->messages(id)) {
    if (!m.contains("w")) continue;  // the authentication
    const int w = m["w"], i = m["i"];
    EXPECT_EQ(i, next[w]) << "writer " << w;
    next[w] = i + 1;
    EXPECT_EQ(m["pad"].get<std::string>(), std::string((w * 7919 + i * 104729) % 70000, 'a' + w));
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kEach));
}

TEST_F(ConsoleWebSocketTest, CloseCodesAndReasonsTravelBothWays) {
  auto ours = open();
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->close(1000, "cambio de servidor"));
  ASSERT_TRUE(DevConsole::waitUntil([&] { return !console->device(id)["closes"].empty(); }));
  EXPECT_EQ(console->device(id)["closes"][0],
            (json{{"code", 1000}, {"reason", "cambio de servidor"}}));

  auto theirs = open();
  ASSERT_TRUE(theirs);
  console->call("POST", "/devices/" + id + "/close",
                {{"code", 4001}, {"reason", "equipo no autorizado"}});
  auto r = theirs->read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::kPeerClosed)) << r.error().text();
  EXPECT_NE(r.error().text().find("(4001 equipo no autorizado)"), std::string::npos)
      << r.error().text();
  ASSERT_TRUE(theirs->peerClose());
  EXPECT_EQ(theirs->peerClose()->code, 4001);
  EXPECT_EQ(theirs->peerClose()->reason, "equipo no autorizado");
  // A later read repeats the failure instead of waiting.
  auto again = theirs->read();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(net::kPeerClosed));
}

TEST_F(ConsoleWebSocketTest, MessageOverTheReadLimitIsRefusedWith1009) {
  auto ws = open();
  ASSERT_TRUE(ws);
  ws->setReadLimit(1000);
  console->send(id, {{"type", "connect"}, {"sessionId", std::string(999, 's')}});
  auto r = ws->read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::kMessageTooBig)) << r.error().text();
  ASSERT_TRUE(DevConsole::waitUntil([&] { return !console->device(id)["closes"].empty(); }));
  EXPECT_EQ(console->device(id)["closes"][0]["code"], 1009);
}

TEST_F(ConsoleWebSocketTest, LocalCloseEndsAWaitingReadPromptly) {
  auto ws = open();
  ASSERT_TRUE(ws);
  std::jthread closer([&] {
    std::this_thread::sleep_for(200ms);
    ws->closeNow();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = ws->read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::kCancelled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(ws->writeText("{}"));
}

}  // namespace
}  // namespace tolvo::agent
