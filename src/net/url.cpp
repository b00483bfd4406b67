#include <fmt/format.h>
#include <cctype>
#include <charconv>

#include "net/dialer.h"

namespace tolvo::net {

namespace {

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// "host", "[v6]" for an IPv6 literal.
std::string authorityHost(std::string_view host) {
  host = stripBrackets(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace

std::string hostHeader(std::string_view host, std::uint16_t port) {
  // An IPv6 literal goes in brackets even on 443: "https://::1" would not be a URL at all.
  if (port == 443) return authorityHost(host);
  return fmt::format("{}:{}", authorityHost(host), port);
}

std::string baseURL(std::string_view host, std::uint16_t port) {
  return "https://" + hostHeader(host, port);
}

std::string webSocketURL(std::string_view host, std::uint16_t port, std::string_view path) {
  return fmt::format("wss://{}{}", hostHeader(host, port), path);
}

base::Result<URL> parseURL(std::string_view url) {
  auto bad = [&] { return base::fail(fmt::format("dirección no válida: {}", url)); };
  URL out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad();
  out.scheme = std::string(url.substr(0, sep));
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "https" && out.scheme != "wss") return bad();
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad();

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    if (colon != authority.rfind(':')) return bad();  // a bare IPv6 literal needs brackets
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (out.host.empty()) return bad();
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc{} || end != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      return bad();
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

}  // namespace tolvo::net
