#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "net/http_cases_test_util.h"
#include "net/test_server.h"
#include "net/websocket.h"

namespace tolvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the fixtures of this package
using Clock = std::chrono::steady_clock;

std::string pseudoRandom(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(HttpClient, WalksThePortsInOrderUntilOneAnswers) {
  RefusedPort closed;
  TlsServer server(sharedCert(),
                   [](const HttpRequest&, TlsSocket& s) { reply(s, http::status::ok, "hola"); });
  auto resp = request(localOptions(sharedCert(), {closed.port(), server.port()}), Request{});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hola");
  EXPECT_EQ(resp->port, server.port());

  // Nothing answers: a network failure naming the last port, with the system code kept.
  RefusedPort closed2;
  auto none = request(localOptions(sharedCert(), {closed.port(), closed2.port()}), Request{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(std::errc::connection_refused)) << none.error().text();
  EXPECT_NE(none.error().text().find(std::to_string(closed2.port())), std::string::npos)
      << none.error().text();
}

TEST(HttpClient, SendsMethodTargetHeadersAndJsonBody) {
  HttpRequest seen;
  TlsServer server(sharedCert(), [&](const HttpRequest& req, TlsSocket& s) {
    seen = req;
    reply(s, http::status::created, R"({"deviceId":"d1"})", "application/json");
  });
  Request req = jsonRequest("POST", "/api/v1/agent/enroll", R"({"email":"a@b.c"})");
  req.headers.push_back({"X-Tolvo-Device", "dispositivo-7"});
  auto resp = request(localOptions(sharedCert(), {server.port()}), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"deviceId":"d1"})");
  EXPECT_EQ(resp->header("content-type"), "application/json");
  EXPECT_EQ(seen.method(), http::verb::post);
  EXPECT_EQ(seen.target(), "/api/v1/agent/enroll");
  EXPECT_EQ(seen[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[http::field::content_type], "application/json");
  EXPECT_EQ(seen["X-Tolvo-Device"], "dispositivo-7");
  EXPECT_EQ(seen.body(), R"({"email":"a@b.c"})");
}

TEST(HttpClient, RefusesHeaderInjectionWithoutTraffic) {
  TlsServer server(sharedCert(),
                   [](const HttpRequest&, TlsSocket& s) { reply(s, http::status::ok, "ok"); });
  ASSERT_NO_FATAL_FAILURE(expectInjectionRefused(localOptions(sharedCert(), {server.port()})));
  EXPECT_EQ(server.accepted(), 0);
}

TEST(HttpClient, HeadAnswerHasNoBodyDespiteItsLength) {
  std::unique_ptr<TlsServer> server;
  server = std::make_unique<TlsServer>(sharedCert(), [&](const HttpRequest&, TlsSocket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n")),
                ec);
    server->waitStop();  // the connection stays open: the client must not wait for 1234 bytes
  });
  auto opts = localOptions(sharedCert(), {server->port()});
  opts.overallTimeout = 1500ms;
  Request head;
  head.method = "HEAD";
  auto resp = request(opts, head);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->header("Content-Length"), "1234");
  EXPECT_FALSE(resp->bodyError);
  EXPECT_EQ(resp->bodyBytes, 0u);
}

TEST(HttpClient, AnyStatusIsAnAnswerWithItsStatusLine) {
  struct Case {
    std::string raw;  // what the server writes
    int status;
    std::string line;  // Response::statusLine()
  } cases[] = {
      {"HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n", 409, "409 Conflict"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", 403, "403 Forbidden"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "200 OK"},
      {"HTTP/1.1 418 Soy una tetera\r\nContent-Length: 0\r\n\r\n", 418, "418 Soy una tetera"},
      // No reason phrase: the standard one fills in.
      {"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", 503, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TlsServer server(sharedCert(), [&](const HttpRequest&, TlsSocket& s) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(c.raw), ec);
    });
    auto resp = request(localOptions(sharedCert(), {server.port()}), Request{});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->statusLine(), c.line);
  }
}

TEST(HttpClient, BufferedBodyStopsAtTheLimit) {
  const std::string body = pseudoRandom(5000, 1);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    TlsServer server(sharedCert(), [&](const HttpRequest&, TlsSocket& s) {
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = body;
      if (chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      boost::system::error_code ec;
      http::write(s, res, ec);
    });
    auto opts = localOptions(sharedCert(), {server.port()});
    Request req;
    req.maxBody = 1000;
    auto cut = request(opts, req);
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->body, body.substr(0, 1000));
    EXPECT_EQ(cut->bodyBytes, 1000u);

    req.maxBody = 5000;  // exactly the body: nothing is cut
    auto whole = request(opts, req);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_FALSE(whole->truncated);
    EXPECT_FALSE(whole->bodyError);
    EXPECT_EQ(whole->body, body);
  }
}

TEST(HttpClient, StreamsDownloadsInChunksWithACap) {
  const std::string body = pseudoRandom(3 << 20, 2);
  TlsServer server(sharedCert(), [&](const HttpRequest& req, TlsSocket& s) {
    if (req.target() == "/prohibido") return reply(s, http::status::forbidden, "no");
    reply(s, http::status::ok, body, "application/octet-stream");
  });
  auto opts = localOptions(sharedCert(), {server.port()});

  struct Case {
    std::uint64_t cap;
    bool truncated;
  } cases[] = {{4u << 20, false}, {3u << 20, false}, {1u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    std::string got;
    int chunks = 0;
    BodyStream sink;
    sink.maxBytes = c.cap;
    sink.onChunk = [&](std::string_view piece) {
      got.append(piece);
      ++chunks;
      return base::ok();
    };
    Request req;
    req.stream = &sink;
    auto resp = request(opts, req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->truncated, c.truncated);
    EXPECT_FALSE(resp->bodyError);
    EXPECT_TRUE(resp->body.empty()) << "a streamed body is not buffered";
    const std::size_t want = std::min<std::uint64_t>(c.cap, body.size());
    EXPECT_EQ(resp->bodyBytes, want);
    EXPECT_TRUE(got == body.substr(0, want));
    EXPECT_GT(chunks, 1);
  }

  // The caller looks at the status first and leaves a refusal unread.
  int calls = 0;
  BodyStream refuse;
  refuse.onHead = [](const Response& head) { return head.status == 200; };
  refuse.onChunk = [&](std::string_view) {
    ++calls;
    return base::ok();
  };
  Request req;
  req.target = "/prohibido";
  req.stream = &refuse;
  auto resp = request(opts, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusLine(), "403 Forbidden");
  EXPECT_EQ(calls, 0);

  // A sink error (disk full) stops the transfer and is kept as the body error.
  BodyStream failing;
  failing.onChunk = [](std::string_view) -> base::Status { return base::fail("disco lleno"); };
  Request req2;
  req2.stream = &failing;
  auto stopped = request(opts, req2);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->bodyError);
  EXPECT_EQ(stopped->bodyError->text(), "disco lleno");
}

TEST(HttpClient, ChecksTheServerCertificate) {
  TlsServer server(sharedCert(),
                   [](const HttpRequest&, TlsSocket& s) { reply(s, http::status::ok, "ok"); });
  const TestCert otherName = makeTestCert("DNS:otro.example");
  TlsServer wrongName(otherName,
                      [](const HttpRequest&, TlsSocket& s) { reply(s, http::status::ok, "ok"); });

  struct Case {
    std::string name;
    std::string host;
    std::uint16_t port;
    std::string caFile;
    bool insecure;
    bool ok;
    std::string why = {};  // OpenSSL's verdict in the error text
  } cases[] = {
      {"unknown issuer", "127.0.0.1", server.port(), "", false, false, "self-signed"},
      {"trusted by the extra CA file", "127.0.0.1", server.port(), sharedCert().certFile, false,
       true},
      {"trusted, reached by name (SNI and DNS name)", "localhost", server.port(),
       sharedCert().certFile, false, true},
      {"insecure skips the check", "127.0.0.1", server.port(), "", true, true},
      {"trusted issuer, wrong address", "127.0.0.1", wrongName.port(), otherName.certFile, false,
       false, "IP address mismatch"},
      {"trusted issuer, wrong host name", "localhost", wrongName.port(), otherName.certFile, false,
       false, "hostname mismatch"},
      {"wrong host name, insecure", "127.0.0.1", wrongName.port(), "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions opts = localOptions(sharedCert(), {c.port});
    opts.host = c.host;
    opts.caFile = c.caFile;
    opts.insecure = c.insecure;
    auto resp = request(opts, Request{});
    EXPECT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().text());
    if (!resp) {
      EXPECT_NE(resp.error().text().find("certificado no válido (" + c.why), std::string::npos)
          << resp.error().text();
      EXPECT_FALSE(resp.error().is(kTimeout));
    }
  }
}

TEST(HttpClient, RefusesServersBelowTls12) {
  TlsServer old(
      sharedCert(), [](const HttpRequest&, TlsSocket& s) { reply(s, http::status::ok, "ok"); },
      nullptr, TlsServer::Options{TLS1_1_VERSION, false});
  auto opts = localOptions(sharedCert(), {old.port()});
  opts.insecure = true;  // even without certificate checks
  auto resp = request(opts, Request{});
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("negociación TLS"), std::string::npos) << resp.error().text();
}

TEST(HttpClient, HandshakeLimitMovesOnToTheNextPort) {
  TlsServer silent(sharedCert(), nullptr, nullptr, TlsServer::Options{0, true});
  TlsServer good(sharedCert(),
                 [](const HttpRequest&, TlsSocket& s) { reply(s, http::status::ok, "ok"); });
  auto opts = localOptions(sharedCert(), {silent.port()});
  opts.handshakeTimeout = 300ms;
  auto start = Clock::now();
  auto resp = request(opts, Request{});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(kTimeout)) << resp.error().text();
  EXPECT_TRUE(resp.error().is(std::errc::timed_out));
  EXPECT_LT(Clock::now() - start, 3s);

  opts.ports = {silent.port(), good.port()};
  auto second = request(opts, Request{});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->port, good.port());

  // The overall limit bounds the walk over all ports, whatever the per-port limits say.
  TlsServer silent2(sharedCert(), nullptr, nullptr, TlsServer::Options{0, true});
  opts.ports = {silent.port(), silent2.port(), good.port()};
  opts.handshakeTimeout = 8s;
  opts.overallTimeout = 400ms;
  start = Clock::now();
  auto bounded = request(opts, Request{});
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().is(kTimeout)) << bounded.error().text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(silent2.accepted(), 0) << "no time was left for the second port";
  silent.stop();
  silent2.stop();
}

TEST(HttpClient, OverallLimitCoversTheAnswerAndTheBody) {
  std::unique_ptr<TlsServer> server;
  server = std::make_unique<TlsServer>(sharedCert(), [&](const HttpRequest& req, TlsSocket& s) {
    boost::system::error_code ec;
    if (req.target() == "/cuerpo-lento") {
      asio::write(s,
                  asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                                           "0123456789")),
                  ec);
    }
    server->waitStop();
  });
  auto opts = localOptions(sharedCert(), {server->port()});
  opts.overallTimeout = 400ms;

  // No answer at all: a network failure.
  auto start = Clock::now();
  auto none = request(opts, Request{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kTimeout)) << none.error().text();
  EXPECT_LT(Clock::now() - start, 3s);

  // Headers arrived: an answer whose body stopped on the limit.
  Request slow;
  slow.target = "/cuerpo-lento";
  auto partial = request(opts, slow);
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "0123456789");
  ASSERT_TRUE(partial->bodyError);
  EXPECT_TRUE(partial->bodyError->is(kTimeout)) << partial->bodyError->text();
  server->stop();
}

TEST(HttpClient, StopTokenAbortsTheCall) {
  std::unique_ptr<TlsServer> server;
  server = std::make_unique<TlsServer>(sharedCert(),
                                       [&](const HttpRequest&, TlsSocket&) { server->waitStop(); });
  auto opts = localOptions(sharedCert(), {server->port()});
  ASSERT_NO_FATAL_FAILURE(expectCancelledMidCall(opts));

  // Already stopped: no connection is even attempted.
  int before = server->accepted();
  auto again = request(opts, Request{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kCancelled));
  EXPECT_EQ(server->accepted(), before);
  server->stop();
}

}  // namespace
}  // namespace tolvo::net
