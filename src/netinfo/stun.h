// The STUN binding exchange used to learn the public address: a Binding request with a
// FINGERPRINT, and the mapped address of the success response.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::netinfo {

using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;
inline constexpr std::uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kStunAttrFingerprint = 0x8028;

// CRC-32 (ISO-HDLC, as zlib's crc32) of `data`.
std::uint32_t crc32(std::span<const std::uint8_t> data);

// A 20-byte header and the FINGERPRINT attribute: 28 bytes.
std::vector<std::uint8_t> encodeBindingRequest(const StunTransactionId& id);

struct StunEndpoint {
  std::string ip;  // text form of the address (IPv4 or IPv6)
  std::uint16_t port = 0;
};

struct StunResponse {
  StunTransactionId id{};
  std::optional<StunEndpoint> xorMapped;
  std::optional<StunEndpoint> mapped;
};

// A Binding success response. Anything else (another message type, a bad cookie or length, a
// truncated attribute, a FINGERPRINT that does not match) is an error.
base::Result<StunResponse> parseBindingResponse(std::span<const std::uint8_t> msg);

// Encodes a success response with the given attributes; the tests' responder uses it.
std::vector<std::uint8_t> encodeBindingResponse(const StunTransactionId& id,
                                                const std::optional<StunEndpoint>& xorMapped,
                                                const std::optional<StunEndpoint>& mapped,
                                                bool fingerprint);

}  // namespace tolvo::netinfo
