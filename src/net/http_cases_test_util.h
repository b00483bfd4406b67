// Cases both HTTP clients' tests share, whatever server they run against: requests whose
// headers or target would smuggle another header or request line, refused before any connection,
// and a call cut by its stop token.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/websocket.h"

namespace tolvo::net::testing {

// Every injected header and target is refused by request() and WebSocket::dial() on `opts`;
// whether nothing reached the server is the caller's to check.
inline void expectInjectionRefused(const DialOptions& opts) {
  using namespace std::chrono_literals;
  const std::vector<std::vector<Header>> bad = {
      {{"X-Tolvo-Device", "d1\r\nX-Otra: 1"}},
      {{"X-Tolvo-Device", std::string("d1\0", 3)}},
      {{"X-Tolvo\r\nDevice", "d1"}},
      {{"X-Tolvo:Device", "d1"}},
      {{"", "d1"}},
  };
  for (const auto& headers : bad) {
    Request req;
    req.headers = headers;
    auto resp = request(opts, req);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().text().find("cabecera no válida"), std::string::npos)
        << resp.error().text();
    EXPECT_FALSE(WebSocket::dial(opts, "/", 5s, headers));
  }
  Request badTarget;
  badTarget.target = "/a HTTP/1.1\r\nHost: otro";
  EXPECT_FALSE(request(opts, badTarget));
  EXPECT_FALSE(WebSocket::dial(opts, badTarget.target, 5s));
}

// A call on `opts` whose stop token is requested 200 ms in ends as cancelled within 3 s. `opts`
// keeps the stopped token, for the caller's calls after the stop.
inline void expectCancelledMidCall(DialOptions& opts) {
  using namespace std::chrono_literals;
  std::stop_source stop;
  opts.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = request(opts, Request{});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(kCancelled)) << resp.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace tolvo::net::testing
