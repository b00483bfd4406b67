// The standard proxy variables, read the way common tools read them: HTTPS_PROXY for https
// destinations, ALL_PROXY as the fallback, NO_PROXY for exceptions.
#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "net/dialer.h"
#include "net/ip_literal.h"

namespace tolvo::net {

namespace {

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc{} && end == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(digits[(v >> 18) & 63]);
    out.push_back(digits[(v >> 12) & 63]);
    out.push_back(n > 1 ? digits[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? digits[v & 63] : '=');
  }
  return out;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal has no port.
struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
  bool ok = true;
};

HostPort splitHostPort(std::string_view s) {
  HostPort out;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {{}, {}, false};
    out.host = std::string(s.substr(1, close - 1));
    std::string_view after = s.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {{}, {}, false};
      out.port = parsePort(after.substr(1));
      if (!out.port) return {{}, {}, false};
    }
    return out;
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon != s.rfind(':')) {
    out.host = std::string(s);
    return out;
  }
  out.host = std::string(s.substr(0, colon));
  out.port = parsePort(s.substr(colon + 1));
  if (!out.port) out.ok = false;
  return out;
}

bool matchesEntry(std::string_view rawEntry, const std::string& host,
                  const std::optional<detail::IPAddress>& hostIP, std::uint16_t port) {
  std::string entry = lower(trim(rawEntry));
  if (entry.empty()) return false;
  if (entry == "*") return true;

  // CIDR blocks carry no port.
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    if (!hostIP) return false;
    auto net = detail::parseIP(entry.substr(0, slash));
    unsigned bits = 0;
    std::string_view len = std::string_view(entry).substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (!net || ec != std::errc{} || end != len.data() + len.size() || len.empty()) return false;
    return detail::inBlock(*hostIP, *net, bits);
  }

  HostPort hp = splitHostPort(entry);
  if (!hp.ok || hp.host.empty()) return false;
  if (hp.port && *hp.port != port) return false;

  if (auto entryIP = detail::parseIP(hp.host)) return hostIP && *hostIP == *entryIP;
  if (hostIP) return false;

  std::string name = hp.host;
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.starts_with(".")) return host.size() > name.size() && host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with("." + name));
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{envFirst("HTTPS_PROXY", "https_proxy"), envFirst("ALL_PROXY", "all_proxy"),
                       envFirst("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<ProxyRoute>> proxyFor(const ProxySettings& settings,
                                                 std::string_view rawHost, std::uint16_t port) {
  std::string value(trim(settings.httpsProxy.empty() ? settings.allProxy : settings.httpsProxy));
  if (value.empty()) return std::nullopt;

  std::string host = lower(rawHost);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (host.ends_with('.')) host.pop_back();  // "example.com." is the same name
  const std::optional<detail::IPAddress> hostIP = detail::parseIP(host);
  std::string_view list = settings.noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (matchesEntry(entry, host, hostIP, port)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }

  std::string_view rest = value;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme = lower(rest.substr(0, sep));
    if (scheme != "http")
      return base::fail(fmt::format("esquema de proxy no admitido: {}", scheme));
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyRoute route;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    std::string user = percentDecode(userinfo.substr(0, colon));
    std::string pass =
        colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1));
    route.authorization = "Basic " + base64(user + ":" + pass);
    route.user = std::move(user);
    route.password = std::move(pass);
  }
  HostPort hp = splitHostPort(rest);
  if (!hp.ok || hp.host.empty()) {
    return base::fail(fmt::format("dirección de proxy no válida: {}", std::string(rest)));
  }
  route.host = hp.host;
  route.port = hp.port.value_or(80);
  route.display = route.host.find(':') == std::string::npos
                      ? fmt::format("{}:{}", route.host, route.port)
                      : fmt::format("[{}]:{}", route.host, route.port);
  return route;
}

}  // namespace tolvo::net
