#include "agent/link.h"

#include <fmt/format.h>

namespace tolvo::agent {

std::string baseURL(std::string_view server, int port) {
  if (port == 443) return fmt::format("https://{}", server);
  if (server.find(':') != std::string_view::npos) {
    return fmt::format("https://[{}]:{}", server, port);
  }
  return fmt::format("https://{}:{}", server, port);
}

std::string wsBaseURL(std::string_view server, int port) {
  return "wss" + baseURL(server, port).substr(5);
}

std::string HttpResponse::statusLine() const {
  std::string r = reason();
  return r.empty() ? std::to_string(status()) : fmt::format("{} {}", status(), r);
}

base::Result<std::string> readAll(HttpResponse& resp, std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = resp.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > max) return base::fail("respuesta demasiado grande");
    out.append(buf, *n);
  }
}

}  // namespace tolvo::agent
