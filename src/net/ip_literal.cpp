#include "net/ip_literal.h"

#include <charconv>
#include <vector>

namespace tolvo::net::detail {

namespace {

std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (i < 3) == (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || end != part.data() + part.size() || v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return out;
}

// One side of "::": groups of up to four hex digits separated by ':'; the last may be an IPv4
// literal when `allowV4` (it then counts as two groups).
std::optional<std::vector<std::uint16_t>> parseGroups(std::string_view s, bool allowV4) {
  std::vector<std::uint16_t> groups;
  if (s.empty()) return groups;
  for (;;) {
    auto colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && allowV4 && part.find('.') != std::string_view::npos) {
      auto v4 = parseV4(part);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    groups.push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) return groups;
    s = s.substr(colon + 1);
  }
}

std::optional<IPAddress> parseV6(std::string_view s) {
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  if (auto dbl = s.find("::"); dbl != std::string_view::npos) {
    if (s.find("::", dbl + 1) != std::string_view::npos) return std::nullopt;
    gap = true;
    auto h = parseGroups(s.substr(0, dbl), false);
    auto t = parseGroups(s.substr(dbl + 2), true);
    if (!h || !t) return std::nullopt;
    head = std::move(*h);
    tail = std::move(*t);
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    auto all = parseGroups(s, true);
    if (!all || all->size() != 8) return std::nullopt;
    head = std::move(*all);
  }
  IPAddress out;
  out.v6 = true;
  std::vector<std::uint16_t> groups = head;
  if (gap) groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (int i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

}  // namespace

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  auto v4 = parseV4(text);
  if (!v4) return std::nullopt;
  IPAddress out;
  std::copy(v4->begin(), v4->end(), out.bytes.begin());
  return out;
}

bool inBlock(const IPAddress& addr, const IPAddress& net, unsigned bits) {
  if (addr.v6 != net.v6 || bits > (addr.v6 ? 128u : 32u)) return false;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((addr.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace tolvo::net::detail
