// Inside the package only: IP address literals, parsed without the help of a socket library so
// that the proxy rules read the same on every system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvo::net::detail {

struct IPAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  bool operator==(const IPAddress&) const = default;
};

// Dotted IPv4 ("10.1.2.3", exactly four decimal parts) or IPv6 ("fd00::1", "::ffff:10.0.0.1");
// nullopt for anything else, names included.
std::optional<IPAddress> parseIP(std::string_view text);

// `addr` lies in the block `net`/`bits` (same family, bits within the family's length).
bool inBlock(const IPAddress& addr, const IPAddress& net, unsigned bits);

}  // namespace tolvo::net::detail
