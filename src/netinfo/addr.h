// Address texts and the small rules about them: IPv4/IPv6 parsing and printing, which addresses
// count as public, directed broadcasts, MAC addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::netinfo {

using IPv4 = std::uint32_t;  // host byte order: 192.168.1.20 is 0xC0A80114
using IPv6 = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 6>;

// Dotted decimal, exactly four parts of 0..255 without leading zeros.
std::optional<IPv4> parseIPv4(std::string_view text);
std::string formatIPv4(IPv4 addr);
// The usual colon forms, with "::" and a dotted IPv4 tail.
std::optional<IPv6> parseIPv6(std::string_view text);
std::string formatIPv6(const IPv6& addr);

// The prefix length of a contiguous mask, or nullopt (255.0.255.0 is not contiguous).
std::optional<int> prefixOfMask(IPv4 mask);
IPv4 maskOfPrefix(int prefix);

bool isLinkLocalIPv4(IPv4 addr);  // 169.254.0.0/16
bool isPrivateIPv4(IPv4 addr);    // 10/8, 172.16/12, 192.168/16

// Whether an address (IPv4 or IPv6 text) counts as the machine's public address: global unicast,
// not private or unique-local, not loopback, link-local or 100.64.0.0/10.
bool PublicAddr(std::string_view ip);

// The directed broadcast of addr/prefix for prefixes 8..30.
std::optional<IPv4> bcastOf(IPv4 addr, int prefix);

// "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff" or "aabb.ccdd.eeff", hex digits in any case; nullopt
// for anything else, including well-formed addresses of another length.
std::optional<Mac> parseMac(std::string_view text);
// Six lower-case two-digit bytes joined by colons.
std::string formatMac(const std::uint8_t* bytes);

}  // namespace tolvo::netinfo
