// Network facts for the console and the session: local IPv4 addresses, network cards, the public
// address (by STUN), and Wake-on-LAN magic packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "netinfo/addr.h"

namespace tolvo::netinfo {

// A network card as reported to the console.
struct NIC {
  std::string mac;  // "aa:bb:cc:dd:ee:ff"
  std::string ip;   // dotted IPv4
  int prefix = 0;   // mask length
};
base::OrderedJson toJson(const NIC& nic);

// A machine to wake, as ordered by the console.
struct WolTarget {
  std::string mac;    // any common MAC form
  std::string bcast;  // an extra IPv4 broadcast address, may be empty
};
base::Result<WolTarget> decodeWolTarget(const base::Json& obj);

inline constexpr std::size_t kMaxLocalAddrs = 8;
inline constexpr std::size_t kMaxNICs = 8;

// Up, non-loopback interfaces' IPv4 addresses that are not link-local, private ones first, at
// most 8; empty when the interfaces cannot be read.
std::vector<std::string> LocalIPv4();
// Up, non-loopback interfaces with a 6-byte hardware address and a usable IPv4 address, at
// most 8; empty when the interfaces cannot be read.
std::vector<NIC> NICs();

// The public address from STUN, or "" (no servers, no answer). Cached as described in
// public_ip.h; never an error.
std::string PublicIP(std::stop_token st = {});

// The 102-byte magic packet for a MAC: 6 bytes 0xFF, then the MAC 16 times.
// A text that is not a 6-byte MAC fails with "MAC no válida: <text as given>".
base::Result<std::vector<std::uint8_t>> magicPacket(std::string_view mac);
// The directed broadcast of a card (prefix 8..30), or none.
std::optional<std::string> bcastOf(const NIC& nic);

// Writes one packet from the card's address `localIp` to dest:port.
using MagicSender = std::function<base::Status(const std::string& localIp, const std::string& dest,
                                               int port, std::span<const std::uint8_t> packet)>;
using Pause = std::function<void(std::chrono::milliseconds)>;

// Sends the magic packets of every target from every card, three rounds 300 ms apart, to
// 255.255.255.255, the card's directed broadcast and the target's own broadcast, on ports 9 and
// 7. The count of packets written, or the last failure when none was.
base::Result<int> SendMagic(const std::vector<WolTarget>& targets);
// The same over given cards, sender and pause (tests, and callers that already hold the cards).
base::Result<int> sendMagicWith(const std::vector<WolTarget>& targets, const std::vector<NIC>& nics,
                                const MagicSender& send, const Pause& pause);

}  // namespace tolvo::netinfo
