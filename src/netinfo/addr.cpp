#include "netinfo/addr.h"

#include <fmt/format.h>

#include <vector>

namespace tolvo::netinfo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool inNet(IPv4 addr, IPv4 net, int prefix) {
  return (addr & maskOfPrefix(prefix)) == (net & maskOfPrefix(prefix));
}

}  // namespace

std::optional<IPv4> parseIPv4(std::string_view text) {
  IPv4 out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size()) return std::nullopt;
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string formatIPv4(IPv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<IPv6> parseIPv6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool gap = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = true;
    i = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  std::optional<IPv4> v4tail;
  while (i < text.size()) {
    std::vector<std::uint16_t>& groups = gap ? tail : head;
    std::size_t end = text.find(':', i);
    std::string_view piece = text.substr(i, end == std::string_view::npos ? text.npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos) return std::nullopt;
      v4tail = parseIPv4(piece);
      if (!v4tail) return std::nullopt;
      i = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(v));
    if (end == std::string_view::npos) {
      i = text.size();
      break;
    }
    i = end + 1;
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;  // a second "::"
      gap = true;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  std::size_t total = head.size() + tail.size() + (v4tail ? 2 : 0);
  if (total > 8 || (!gap && total != 8) || (gap && total == 8)) return std::nullopt;
  std::vector<std::uint16_t> all = head;
  if (gap) all.resize(8 - tail.size() - (v4tail ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  if (v4tail) {
    all.push_back(static_cast<std::uint16_t>(*v4tail >> 16));
    all.push_back(static_cast<std::uint16_t>(*v4tail & 0xFFFF));
  }
  IPv6 out{};
  for (std::size_t g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(all[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(all[g] & 0xFF);
  }
  return out;
}

std::string formatIPv6(const IPv6& a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<int> prefixOfMask(IPv4 mask) {
  IPv4 inv = ~mask;
  // A contiguous mask's complement is of the form 0...01...1.
  if ((inv & (inv + 1)) != 0) return std::nullopt;
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

IPv4 maskOfPrefix(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefix)) - 1);
}

bool isLinkLocalIPv4(IPv4 a) {
  return (a >> 16) == 0xA9FE;
}

bool isPrivateIPv4(IPv4 a) {
  return inNet(a, 0x0A000000, 8) || inNet(a, 0xAC100000, 12) || inNet(a, 0xC0A80000, 16);
}

namespace {

bool publicIPv4(IPv4 a) {
  if (a == 0 || a == 0xFFFFFFFFu) return false;  // unspecified, limited broadcast
  if (inNet(a, 0x7F000000, 8)) return false;     // loopback
  if (inNet(a, 0xE0000000, 4)) return false;     // multicast
  if (isLinkLocalIPv4(a) || isPrivateIPv4(a)) return false;
  if (inNet(a, 0x64400000, 10)) return false;  // shared address space of carrier NAT
  return true;
}

}  // namespace

bool PublicAddr(std::string_view ip) {
  if (auto v4 = parseIPv4(ip)) return publicIPv4(*v4);
  auto v6 = parseIPv6(ip);
  if (!v6) return false;
  const IPv6& a = *v6;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  if (mapped && a[10] == 0xFF && a[11] == 0xFF) {
    return publicIPv4((IPv4(a[12]) << 24) | (IPv4(a[13]) << 16) | (IPv4(a[14]) << 8) | a[15]);
  }
  bool zeroHead = true;
  for (int i = 0; i < 15; ++i) zeroHead = zeroHead && a[i] == 0;
  if (zeroHead && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if (a[0] == 0xFF) return false;                            // multicast
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;   // link-local fe80::/10
  if ((a[0] & 0xFE) == 0xFC) return false;                   // unique-local fc00::/7
  return true;
}

std::optional<IPv4> bcastOf(IPv4 addr, int prefix) {
  if (prefix < 8 || prefix > 30) return std::nullopt;
  return addr | ~maskOfPrefix(prefix);
}

std::optional<Mac> parseMac(std::string_view s) {
  std::vector<std::uint8_t> bytes;
  auto hexByte = [&](std::size_t at) -> int {
    int hi = hexValue(s[at]);
    int lo = hexValue(s[at + 1]);
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
  };
  if (s.size() >= 14 && s[4] == '.') {
    // Groups of four hex digits separated by dots: 0000.5e00.5301.
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (std::size_t at = 0; at < s.size(); at += 5) {
      if (at + 4 < s.size() && s[at + 4] != '.') return std::nullopt;
      int a = hexByte(at);
      int b = hexByte(at + 2);
      if (a < 0 || b < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(a));
      bytes.push_back(static_cast<std::uint8_t>(b));
    }
  } else if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
    const char sep = s[2];
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    for (std::size_t at = 0; at < s.size(); at += 3) {
      if (at + 2 < s.size() && s[at + 2] != sep) return std::nullopt;
      int b = hexByte(at);
      if (b < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(b));
    }
  } else {
    return std::nullopt;
  }
  if (bytes.size() != 6) return std::nullopt;
  Mac out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string formatMac(const std::uint8_t* b) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4],
                     b[5]);
}

}  // namespace tolvo::netinfo
