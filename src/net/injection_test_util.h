// Tests of both HTTP clients: requests whose headers or target would smuggle another header or
// request line, which the client refuses before it opens any connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

}  // namespace tolvo::net::testing
