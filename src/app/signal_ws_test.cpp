// The signalling channel over a real TLS WebSocket (Beast server on 127.0.0.1): the port list,
// the auth message, the read limit, reconnection, and the server replacing the connection.
#include <gmock/gmock.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>

#include "app/session_fixture.h"
#include "net/test_server.h"

namespace tolvo::app::testing {
namespace {

namespace ntest = net::testing;
using ::testing::HasSubstr;

class RealSignal : public SessionFixture {
 public:
  void SetUp() override {
    SessionFixture::SetUp();
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    env.dial = nullptr;  // the real WebSocket dialler
    clock = std::make_shared<ScaledClock>(10);
    env.clock = clock;
    cfg.Host = "127.0.0.1";
    cfg.CAFile = ntest::sharedCert().certFile;
  }

  // Each accepted connection: its first message, then what the test scripts for it.
  struct Conn {
    std::string auth;
  };
  Inbox<std::string> auths;
  std::atomic<int> count{0};
  std::function<void(ntest::ServerWs&, int index)> script;

  std::unique_ptr<ntest::TlsServer> server() {
    return std::make_unique<ntest::TlsServer>(
        ntest::sharedCert(), nullptr, [this](ntest::ServerWs& ws, const ntest::HttpRequest& req) {
          EXPECT_EQ(req.target(), "/api/v1/ws");
          boost::beast::flat_buffer buf;
          boost::system::error_code ec;
          ws.read(buf, ec);
          if (ec) return;
          auths.push(boost::beast::buffers_to_string(buf.data()));
          const int index = count++;
          if (script) script(ws, index);
        });
  }
};

TEST_F(RealSignal, PortListReadLimitReconnectAndReplacement) {
  ntest::RefusedPort refused;
  auto srv = server();
  script = [](ntest::ServerWs& ws, int index) {
    boost::system::error_code ec;
    ws.text(true);
    if (index == 0) {
      ws.write(boost::asio::buffer(std::string(R"({"type":"welcome","peerPresent":false})")), ec);
      // One byte over the limit ends this connection on the agent's side.
      ws.write(boost::asio::buffer(std::string(262145, 'x')), ec);
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);  // until the agent drops it
      return;
    }
    ws.write(boost::asio::buffer(
                 std::string(R"({"type":"welcome","peerPresent":false,"techName":"Berta"})")),
             ec);
    std::this_thread::sleep_for(100ms);
    ws.close(boost::beast::websocket::close_reason(
                 static_cast<boost::beast::websocket::close_code>(4001),
                 "sustituido por una conexión nueva"),
             ec);
    boost::beast::flat_buffer buf;
    ws.read(buf, ec);
  };
  cfg.Ports = {refused.port(), srv->port()};
  std::jthread run([&] {
    result = RunDirect("tok-real", "Ana", platformRecord(), log, cfg, env);
    finished = true;
  });
  auto first = auths.pop(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(base::parseJson(*first).value(), (base::Json{{"type", "auth"}, {"token", "tok-real"}}));
  EXPECT_TRUE(eventually([&] { return hasStatus("Esperando a que Ana se conecte…"); }));
  auto second = auths.pop(10s);
  ASSERT_TRUE(second) << "no reconnection after the oversized message";
  EXPECT_EQ(base::parseJson(*second).value()["token"], "tok-real");
  ASSERT_TRUE(waitEnd());
  run.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(hasStatus("Esperando a que Berta se conecte…"));
  EXPECT_TRUE(hasStatus("Reconectando con el servidor de soporte…"));
  EXPECT_THAT(logs(), HasSubstr("señalización reconectada"));
  EXPECT_THAT(logs(), HasSubstr("otra conexión ha entrado con el mismo token"));
  EXPECT_EQ(ended, 0) << "a replaced connection ends quietly";
  EXPECT_TRUE(ui->messages().empty());
  srv->stop();
}

TEST_F(RealSignal, ByeLeavesBeforeTheNormalClose) {
  auto srv = server();
  Inbox<std::string> tail;
  script = [&](ntest::ServerWs& ws, int) {
    boost::system::error_code ec;
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"welcome","peerPresent":false})")), ec);
    while (true) {
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) {
        tail.push("close " + std::to_string(ws.reason().code));
        return;
      }
      tail.push(boost::beast::buffers_to_string(buf.data()));
    }
  };
  cfg.Ports = {srv->port()};
  std::jthread run([&] {
    result = RunDirect("tok", "Ana", platformRecord(), log, cfg, env);
    finished = true;
  });
  ASSERT_TRUE(auths.pop(10s));
  ASSERT_TRUE(eventually([&] { return hasStatus("Esperando a que Ana se conecte…"); }));
  ui->pressEnd();
  auto bye = tail.pop(10s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(base::parseJson(*bye).value(),
            (base::Json{{"type", "bye"}, {"reason", "terminada por el cliente"}}));
  EXPECT_EQ(tail.pop(10s), "close 1000");
  ASSERT_TRUE(waitEnd());
  run.join();
  srv->stop();
}

TEST_F(RealSignal, NoServerAtAllIsTheSessionsError) {
  ntest::RefusedPort a, b;
  cfg.Ports = {a.port(), b.port()};
  auto st = RunDirect("tok", "Ana", platformRecord(), log, cfg, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(ui->statuses().empty());
}

}  // namespace
}  // namespace tolvo::app::testing
