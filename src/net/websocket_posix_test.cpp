/*
 * Runs the WebSocket client over TLS against servers started in the same process, each scripted by
 * a lambda that plays the peer. A test dials, drives the client from its own thread and compares
 * what both ends saw; where a read has to be pending meanwhile, a Reader thread does the reading.
 * Handlers run concurrently with the test body, so what they record is shared through a mutex, an
 * atomic, or an exchange that orders the accesses. Ending the connection is what makes a Reader
 * finish, so that step comes before joining it.
 */
#include "net/websocket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "net/test_server.h"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the fixtures of this package
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Echoes every message with its kind; "grande:N" answers with N bytes instead; "adios:code:reason"
// makes the server close.
void echo(ServerWs& ws, const HttpRequest&) {
  for (;;) {
    beast::flat_buffer buf;
    error_code ec;
    ws.read(buf, ec);
    // The peer's close arrives here as an error too, so callers can look at ws.reason() once echo
    // has returned.
    if (ec) return;
    std::string msg = beast::buffers_to_string(buf.data());
    // Sets the kind of the next write from the message just read, so it has to come before either
    // write below.
    ws.text(ws.got_text());
    if (msg.starts_with("grande:")) {
      // The prefix is 7 characters long: "grande:65537" leaves "65537", and the answer is 65537
      // times 'x'.
      ws.write(asio::buffer(std::string(std::stoul(msg.substr(7)), 'x')), ec);
    } else {
      ws.write(asio::buffer(msg), ec);
    }
    if (ec) return;
  }
}

// A failed dial is recorded without ending the test, because ASSERT macros cannot be used in a
// function that returns a value. Callers therefore check for null before using the result.
std::unique_ptr<WebSocket> mustDial(std::uint16_t port, std::string_view target = "/api/v1/ws") {
  auto ws = WebSocket::dial(localOptions(sharedCert(), {port}), target, 5s);
  EXPECT_TRUE(ws) << ws.error().text();
  return ws ? std::move(*ws) : nullptr;
}

// Reads until the first error, as the agent channel's receive loop does.
struct Reader {
  explicit Reader(WebSocket& ws)
      : thread([&ws, this] {
          for (;;) {
            // Read without holding mu: the call may wait indefinitely, and tests look at messages
            // in the meantime.
            auto m = ws.read();
            if (!m) {
              std::lock_guard lock(mu);
              error = m.error();
              return;
            }
            std::lock_guard lock(mu);
            messages.push_back(std::move(*m));
          }
        }) {}
  // Joins first, so error and messages can then be read without the lock. It returns only after a
  // read has failed; on a connection that stays open it would wait forever.
  std::optional<base::Error> finish() {
    thread.join();
    return error;
  }
  std::mutex mu;
  std::vector<Message> messages;
  std::optional<base::Error> error;
  // Declared last on purpose: members are built in order, so the mutex and both results exist
  // before the thread starts, and on destruction the thread is joined before they go.
  std::jthread thread;
};

TEST(WebSocketClient, ExchangesWholeTextAndBinaryMessages) {
  HttpRequest upgrade;
  TlsServer server(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest& req) {
    // Stored before the first echo is sent, so once the client has read an answer the test can
    // inspect the request without a lock.
    upgrade = req;
    echo(ws, req);
  });
  auto ws = WebSocket::dial(localOptions(sharedCert(), {server.port()}), "/api/v1/agent/ws", 5s,
                            {{"X-Tolvo-Prueba", "1"}});
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->writeText(R"({"type":"auth","token":"ñandú"})"));
  auto m = (*ws)->read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, R"({"type":"auth","token":"ñandú"})");

  // The explicit length matters: without it the string would end at the leading zero byte and be
  // empty. 0xff never occurs in valid UTF-8, so these bytes could only travel as a binary message.
  const std::string bytes("\x00\x01\xff\x10", 4);
  ASSERT_TRUE((*ws)->writeBinary(bytes));
  m = (*ws)->read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, bytes);

  EXPECT_EQ(upgrade.target(), "/api/v1/agent/ws");
  EXPECT_EQ(upgrade[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(upgrade["X-Tolvo-Prueba"], "1");
  EXPECT_EQ((*ws)->port(), server.port());
}

TEST(WebSocketClient, ReadLimitFailsTheReadAndClosesTheConnection) {
  // -1 means the handler has not got past echo yet; no close code has that value.
  std::atomic<int> serverSawCode{-1};
  TlsServer server(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest& req) {
    echo(ws, req);
    serverSawCode = ws.reason().code;
  });
  auto ws = mustDial(server.port());
  ASSERT_TRUE(ws);
  ws->setReadLimit(65536);
  ASSERT_TRUE(ws->writeText("grande:65536"));  // exactly the limit passes
  auto m = ws->read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data.size(), 65536u);

  ASSERT_TRUE(ws->writeText("grande:65537"));
  m = ws->read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(kMessageTooBig)) << m.error().text();
  EXPECT_FALSE(ws->writeText("otro"));  // the connection is gone
  // The server thread stores the code in its own time, after its read has failed, so the test
  // polls for it with an upper bound.
  auto deadline = Clock::now() + 3s;
  while (serverSawCode == -1 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(serverSawCode, 1009) << "the peer is told why (message too big)";
}

TEST(WebSocketClient, PingWaitsForThePong) {
  // Declared before it is filled because the handler refers to it. The handler needs a connection
  // to run, and dialling needs the port, so the pointer is set by then.
  std::unique_ptr<TlsServer> server;
  server =
      std::make_unique<TlsServer>(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest& req) {
        if (req.target() == "/sordo") {
          server->waitStop();  // never reads, never answers
          return;
        }
        echo(ws, req);
      });
  auto alive = mustDial(server->port());
  ASSERT_TRUE(alive);
  // The server needs no ping code: Beast answers pings by itself while echo is inside ws.read.
  Reader reader(*alive);
  for (int i = 0; i < 3; ++i) {
    auto p = alive->ping(2s);
    EXPECT_TRUE(p) << p.error().text();
  }
  alive->closeNow();
  reader.finish();

  auto deaf = mustDial(server->port(), "/sordo");
  ASSERT_TRUE(deaf);
  Reader deafReader(*deaf);
  auto start = Clock::now();
  auto p = deaf->ping(300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kTimeout)) << p.error().text();
  // Slightly under the 300 ms limit to allow for timer slack; the upper bound shows that the
  // limit, not something slower, ended the wait.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  deaf->closeNow();
  deafReader.finish();
  server->stop();
}

TEST(WebSocketClient, ReadErrorCarriesThePeersCloseStatus) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string text;
  } cases[] = {
      {4001, "equipo no autorizado",
       "el servidor ha cerrado la conexión (4001 equipo no autorizado)"},
      {4000, "sustituido por otra conexión",
       "el servidor ha cerrado la conexión (4000 sustituido por otra conexión)"},
      {1000, "", "el servidor ha cerrado la conexión (1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TlsServer server(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest&) {
      error_code ec;
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(c.code), c.reason), ec);
    });
    auto ws = mustDial(server.port());
    ASSERT_TRUE(ws);
    auto m = ws->read();
    ASSERT_FALSE(m);
    // The mark is what code tests for; the text checked next is the wording built from code and
    // reason.
    EXPECT_TRUE(m.error().is(kPeerClosed));
    EXPECT_EQ(m.error().text(), c.text);
    ASSERT_TRUE(ws->peerClose());
    EXPECT_EQ(ws->peerClose()->code, c.code);
    EXPECT_EQ(ws->peerClose()->reason, c.reason);
  }
}

TEST(WebSocketClient, CloseSendsStatusAndReasonWhileAReadIsWaiting) {
  std::mutex mu;
  std::optional<websocket::close_reason> seen;
  TlsServer server(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest& req) {
    echo(ws, req);
    std::lock_guard lock(mu);
    seen = ws.reason();
  });
  auto ws = mustDial(server.port());
  ASSERT_TRUE(ws);
  Reader reader(*ws);
  ASSERT_TRUE(ws->writeText("uno"));
  // Data that arrives after our close frame is dropped, so let the echo come back first.
  for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
    {
      // The inner scope drops the lock before the sleep, so the reader can store the echo.
      std::lock_guard lock(reader.mu);
      if (!reader.messages.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  auto s = ws->close(1000, "cambio de servidor", 3s);
  EXPECT_TRUE(s) << s.error().text();
  auto err = reader.finish();
  ASSERT_TRUE(err) << "the waiting read ends";
  ASSERT_EQ(reader.messages.size(), 1u);
  EXPECT_EQ(reader.messages[0].data, "uno");
  server.stop();  // the server thread has answered the close; let it record what it saw
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, 1000);
  EXPECT_EQ(std::string(seen->reason.c_str()), "cambio de servidor");
}

TEST(WebSocketClient, CloseNowDropsTheConnectionWithoutHandshake) {
  std::mutex mu;
  std::optional<error_code> serverEnd;
  TlsServer server(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest&) {
    beast::flat_buffer buf;
    error_code ec;
    ws.read(buf, ec);
    std::lock_guard lock(mu);
    serverEnd = ec;
  });
  auto ws = mustDial(server.port());
  ASSERT_TRUE(ws);
  Reader reader(*ws);
  // Gives the reader time to be inside read(), so that closeNow has a waiting call to end.
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  ws->closeNow();
  auto err = reader.finish();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(kCancelled)) << err->text();
  auto w = ws->writeText("tarde");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kCancelled));
  ws->closeNow();  // idempotent

  auto deadline = Clock::now() + 3s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (serverEnd || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  ASSERT_TRUE(serverEnd);
  // Beast reports error::closed only after a close handshake; a dropped connection gives some
  // other error.
  EXPECT_NE(*serverEnd, websocket::error::closed) << "no close frame was sent";
}

TEST(WebSocketClient, ConcurrentWritersNeverInterleaveMessages) {
  constexpr int kWriters = 8;
  constexpr int kEach = 150;
  std::mutex mu;
  std::vector<std::string> received;
  TlsServer server(sharedCert(), nullptr, [&](ServerWs& ws, const HttpRequest&) {
    // 1 MiB, well above the largest message here, which stays just over 40000 bytes.
    ws.read_message_max(1 << 20);
    for (;;) {
      beast::flat_buffer buf;
      error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      std::lock_guard lock(mu);
      received.push_back(beast::buffers_to_string(buf.data()));
    }
  });
  auto ws = mustDial(server.port());
  ASSERT_TRUE(ws);
  {
    // The scope ends by joining all the writers, so the close below is sent behind their last
    // message.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // w is captured by value because the loop changes it while earlier threads are still
      // running.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          // Sizes from tiny to several frames' worth, so that interleaving would show.
          std::string body(static_cast<std::size_t>((i * 7919 + w * 104729) % 40000), 'a' + w);
          auto s = ws->writeText(fmt::format("{}:{}:{}", w, i, body));
          EXPECT_TRUE(s) << s.error().text();
        }
      });
    }
  }
  // The server answers the close only when it reads that frame, which is queued after all 1200
  // messages, so a successful close means that they arrived.
  ASSERT_TRUE(ws->close(1000, "fin", 5s));
  server.stop();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kWriters * kEach));
  std::map<int, int> next;
  for (const auto& msg : received) {
    int w = 0, i = 0;
    ASSERT_EQ(std::sscanf(msg.c_str(), "%d:%d:", &w, &i), 2) << msg.substr(0, 40);
    // Skips past the second colon: in "3:12:ddd" the colons are at 1 and 4, and the body starts at
    // 5.
    std::string body = msg.substr(msg.find(':', msg.find(':') + 1) + 1);
    // The size is recomputed from the header: w=1, i=2 gives 120567 % 40000 = 567 bytes. For w=0,
    // i=0 the body is empty, which the letter check below also accepts.
    EXPECT_EQ(body.size(), static_cast<std::size_t>((i * 7919 + w * 104729) % 40000));
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + w)), std::string::npos);
    // A writer seen for the first time starts at 0 in the map. Continuing from i + 1 makes a gap
    // count once instead of failing every later message.
    EXPECT_EQ(i, next[w]) << "each writer's messages arrive in its order";
    next[w] = i + 1;
  }
}

TEST(WebSocketClient, WriteThatCannotFinishInTimeClosesTheConnection) {
  std::unique_ptr<TlsServer> server;
  server = std::make_unique<TlsServer>(sharedCert(), nullptr, [&](ServerWs&, const HttpRequest&) {
    server->waitStop();  // never reads: the socket buffers fill up
  });
  auto ws = mustDial(server->port());
  ASSERT_TRUE(ws);
  const std::string chunk(1 << 20, 'z');
  base::Status s;
  auto start = Clock::now();
  // Early chunks succeed by landing in the buffers; once those are full a write runs into its 200
  // ms limit, and that first failure ends the loop.
  for (int i = 0; i < 200 && s; ++i) s = ws->writeBinary(chunk, 200ms);
  ASSERT_FALSE(s) << "200 MiB never fit in loopback buffers";
  EXPECT_TRUE(s.error().is(kTimeout)) << s.error().text();
  EXPECT_LT(Clock::now() - start, 10s);
  auto after = ws->writeText("x");
  EXPECT_FALSE(after) << "a write cut in half leaves no usable connection";
  server->stop();
}

TEST(WebSocketClient, DialWalksPortsAndKeepsItsLimit) {
  RefusedPort closed;
  TlsServer server(sharedCert(), nullptr, echo);
  auto ws = WebSocket::dial(localOptions(sharedCert(), {closed.port(), server.port()}), "/", 5s);
  ASSERT_TRUE(ws) << ws.error().text();
  // The refused port comes first in the list, so this shows that port() names the one that was
  // reached, not the first one tried.
  EXPECT_EQ((*ws)->port(), server.port());

  TlsServer silent(sharedCert(), nullptr, nullptr, TlsServer::Options{0, true});
  auto start = Clock::now();
  auto late = WebSocket::dial(localOptions(sharedCert(), {silent.port()}), "/", 300ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kTimeout)) << late.error().text();
  EXPECT_LT(Clock::now() - start, 3s);

  // The certificate rules of the dialler apply to WebSockets too.
  auto opts = localOptions(sharedCert(), {server.port()});
  // The first dial reached this same server, so only the missing CA file can explain the failure.
  opts.caFile.clear();
  auto untrusted = WebSocket::dial(opts, "/", 5s);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificado no válido"), std::string::npos);
  silent.stop();
}

TEST(WebSocketClient, RefusedUpgradeIsReportedWithItsStatus) {
  // The second argument handles the plain request, so the upgrade gets an ordinary 401 answer and
  // no WebSocket ever opens.
  TlsServer server(sharedCert(), [](const HttpRequest&, TlsSocket& s) {
    reply(s, http::status::unauthorized, "no");
  });
  auto ws = WebSocket::dial(localOptions(sharedCert(), {server.port()}), "/api/v1/ws", 5s);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(kUpgradeRefused));
  EXPECT_EQ(ws.error().text(), "el servidor no acepta la conexión WebSocket: 401 Unauthorized");
}

TEST(WebSocketClient, StopTokenEndsTheConnection) {
  TlsServer server(sharedCert(), nullptr, echo);
  std::stop_source stop;
  auto opts = localOptions(sharedCert(), {server.port()});
  // The token goes in with the dial options but stays in force after dial has returned, which is
  // what this test relies on.
  opts.stop = stop.get_token();
  auto ws = WebSocket::dial(opts, "/", 5s);
  ASSERT_TRUE(ws) << ws.error().text();
  Reader reader(**ws);
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  auto err = reader.finish();
  ASSERT_TRUE(err);
  // The same error as after closeNow, so a receive loop needs only one check for both.
  EXPECT_TRUE(err->is(kCancelled)) << err->text();
}

}  // namespace
}  // namespace tolvo::net
