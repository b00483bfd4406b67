// The HTTP and WebSocket clients of the system's network stack against the dev console (a server
// that is not ours): answers with their status, headers and bodies within the limits, streamed
// bodies; whole WebSocket messages from concurrent writers, close codes both ways, the read and
// write limits and a local close that ends a waiting read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agent/devconsole_fixture.h"
#include "net/http.h"
#include "net/websocket.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::DevConsole;
using testing::json;

class ConsoleNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { console = new DevConsole(); }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }

  static net::DialOptions options() {
    net::DialOptions o;
    o.host = "127.0.0.1";
    o.ports = {static_cast<std::uint16_t>(console->httpsPort)};
    o.caFile = testing::consoleTrust(*console);
    o.insecure = o.caFile.empty();
    o.proxy = net::ProxySettings{};
    return o;
  }

  // The next answer to `path` (an agent endpoint) as the operator sets it.
  static void answer(const std::string& path, int status, const std::string& body,
                     json headers = json::object()) {
    console->call(
        "POST", "/overrides",
        {{"path", path}, {"status", status}, {"body", body}, {"headers", headers}, {"times", 1}});
  }

  // An authenticated agent channel, its welcome already read.
  std::unique_ptr<net::WebSocket> open() {
    dev = console->addDevice();
    id = dev["deviceId"];
    auto ws = net::WebSocket::dial(options(), "/api/v1/agent/ws", 10s);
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
DevConsole* ConsoleNetTest::console = nullptr;

TEST_F(ConsoleNetTest, HttpRequestGoesOutWholeAndAnyStatusIsAnAnswer) {
  console->call("DELETE", "/requests");
  answer("/api/v1/feedback", 409, "ya enviada", {{"X-Motivo", "repetida"}});
  auto req = net::jsonRequest("POST", "/api/v1/feedback?origen=prueba", R"({"nota":5})");
  req.headers.push_back({"X-Tolvo-Device", "equipo-1"});
  auto resp = net::request(options(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->statusLine(), "409 Conflict");
  EXPECT_EQ(resp->body, "ya enviada");
  EXPECT_EQ(resp->header("x-motivo"), "repetida");
  EXPECT_EQ(resp->port, console->httpsPort);
  auto seen = console->call("GET", "/requests?path=/api/v1/feedback");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"nota":5})");
  EXPECT_EQ(seen[0]["headers"]["x-tolvo-device"], "equipo-1");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
}

TEST_F(ConsoleNetTest, BodiesStopAtTheirLimitsBufferedOrStreamed) {
  const std::string big(300000, 'b');
  answer("/health", 200, big);
  net::Request buffered;
  buffered.target = "/health";
  buffered.maxBody = 1000;
  auto cut = net::request(options(), buffered);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body, std::string(1000, 'b'));
  EXPECT_TRUE(cut->truncated);

  answer("/health", 200, big);
  std::string got;
  int pieces = 0;
  net::BodyStream sink;
  sink.onChunk = [&](std::string_view piece) -> base::Status {
    got.append(piece);
    ++pieces;
    return base::ok();
  };
  sink.maxBytes = 200000;
  net::Request streamed;
  streamed.target = "/health";
  streamed.stream = &sink;
  auto capped = net::request(options(), streamed);
  ASSERT_TRUE(capped) << capped.error().text();
  EXPECT_TRUE(capped->body.empty());
  EXPECT_EQ(capped->bodyBytes, 200000u);
  EXPECT_EQ(got, std::string(200000, 'b'));
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(capped->truncated);

  // A sink that refuses the head reads nothing; one that fails stops the transfer.
  answer("/health", 404, "no está");
  sink.onHead = [](const net::Response& head) { return head.status == 200; };
  got.clear();
  auto refused = net::request(options(), streamed);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->bodyBytes, 0u);
  EXPECT_TRUE(got.empty());

  answer("/health", 200, big);
  sink.onChunk = [](std::string_view) -> base::Status { return base::fail("disco lleno"); };
  auto failed = net::request(options(), streamed);
  ASSERT_TRUE(failed) << failed.error().text();
  ASSERT_TRUE(failed->bodyError);
  EXPECT_EQ(failed->bodyError->text(), "disco lleno");
}

TEST_F(ConsoleNetTest, ConcurrentWritersEachArriveWholeAndInTheirOwnOrder) {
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
  ASSERT_TRUE(
      DevConsole::waitUntil([&] { return console->messages(id).size() >= 1 + kWriters * kEach; }));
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

TEST_F(ConsoleNetTest, CloseCodesAndReasonsTravelBothWays) {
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

TEST_F(ConsoleNetTest, MessageOverTheReadLimitIsRefusedWith1009) {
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

TEST_F(ConsoleNetTest, WriteOverItsLimitDropsTheConnection) {
  auto ws = open();
  ASSERT_TRUE(ws);
  console->call("POST", "/devices/" + id + "/pause");
  const std::string big(1 << 19, 'x');
  base::Status st = base::ok();
  // Loopback buffers take some megabytes before a write has to wait.
  for (int i = 0; i < 512 && st; ++i) st = ws->writeText(big, 300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(net::kTimeout)) << st.error().text();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ws->writeText("{}"));
  EXPECT_FALSE(ws->read());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ConsoleNetTest, LocalCloseEndsAWaitingReadPromptly) {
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
