/*
 * Builds and reads STUN Binding messages in memory, without touching a socket. The encoders start
 * from header(), append attributes and finish with the length and the fingerprint, which comes
 * last because its checksum covers all that precedes it. parseBindingResponse() checks the header,
 * then walks the attributes and hands address values to parseAddress(), the reverse of
 * putAddress(). Both directions share the big-endian layout and crc32(), so a change to one side
 * needs its match on the other.
 */
#include "netinfo/stun.h"

#include "netinfo/addr.h"

namespace tolvo::netinfo {

namespace {

// STUN XORs the checksum with this constant so that it differs from a plain CRC-32 that another
// protocol might put in its own packets.
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Reads big-endian whatever the host's byte order. There is no bounds check: the caller makes sure
// that at + 1 is inside `b`.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(get16(b, at)) << 16) | get16(b, at + 2);
}

// The length field leaves out the 20-byte header, so a 28-byte message stores 8. `msg` must
// already hold the header.
void setLength(std::vector<std::uint8_t>& msg) {
  auto len = static_cast<std::uint16_t>(msg.size() - 20);
  msg[2] = static_cast<std::uint8_t>(len >> 8);
  msg[3] = static_cast<std::uint8_t>(len);
}

std::vector<std::uint8_t> header(std::uint16_t type, const StunTransactionId& id) {
  std::vector<std::uint8_t> msg;
  put16(msg, type);
  // The length stays 0 until setLength() runs, once the attributes are in.
  put16(msg, 0);
  put32(msg, kStunMagicCookie);
  msg.insert(msg.end(), id.begin(), id.end());
  return msg;
}

// The FINGERPRINT covers the message up to the attribute, with the length already counting it.
void addFingerprint(std::vector<std::uint8_t>& msg) {
  put16(msg, kStunAttrFingerprint);
  put16(msg, 4);
  put32(msg, 0);
  setLength(msg);
  // The attribute was appended with a zero value first, so that the size and length are final
  // here. The checksum leaves out its 8 bytes: for a 28-byte request it covers the first 20, whose
  // length field already says 8.
  std::uint32_t fp = crc32(std::span(msg).first(msg.size() - 8)) ^ kFingerprintXor;
  for (int i = 0; i < 4; ++i)
    msg[msg.size() - 4 + i] = static_cast<std::uint8_t>(fp >> (24 - 8 * i));
}

// Both address attributes share the layout; the XOR form masks port and address.
base::Result<StunEndpoint> parseAddress(std::span<const std::uint8_t> v, bool xored,
                                        const StunTransactionId& id) {
  // These four bytes are a reserved one, the family and the port; the reads below depend on them.
  if (v.size() < 4) return base::fail("dirección STUN demasiado corta");
  std::uint8_t family = v[1];
  std::uint16_t port = get16(v, 2);
  // The port is masked with the upper half of the cookie, 0x2112: 0xA147 becomes 0x8055, which is
  // 32853.
  if (xored) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return base::fail("dirección STUN IPv4 de longitud incorrecta");
    std::uint32_t a = get32(v, 4);
    // For example, 0xE112A643 ^ 0x2112A442 = 0xC0000201, which is 192.0.2.1.
    if (xored) a ^= kStunMagicCookie;
    return StunEndpoint{formatIPv4(a), port};
  }
  if (family == 0x02) {
    if (v.size() != 20) return base::fail("dirección STUN IPv6 de longitud incorrecta");
    IPv6 a{};
    for (int i = 0; i < 16; ++i) a[i] = v[4 + i];
    if (xored) {
      // An IPv6 address needs 16 mask bytes: the 4 of the cookie, highest first, then the 12 of
      // the transaction id. That is why the id is passed in.
      std::uint8_t mask[16];
      for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
      for (int i = 0; i < 12; ++i) mask[4 + i] = id[i];
      for (int i = 0; i < 16; ++i) a[i] ^= mask[i];
    }
    return StunEndpoint{formatIPv6(a), port};
  }
  return base::fail("familia de dirección STUN desconocida");
}

void putAddress(std::vector<std::uint8_t>& msg, std::uint16_t type, const StunEndpoint& ep,
                bool xored, const StunTransactionId& id) {
  std::uint16_t port = ep.port;
  if (xored) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  if (auto v4 = parseIPv4(ep.ip)) {
    put16(msg, type);
    // The attribute length leaves out its own 4-byte header. Both possible values, 8 and 20, are
    // multiples of 4, so no padding follows.
    put16(msg, 8);
    msg.push_back(0);
    msg.push_back(0x01);
    put16(msg, port);
    put32(msg, xored ? (*v4 ^ kStunMagicCookie) : *v4);
    return;
  }
  // Text that parses as neither family is written as the IPv6 address ::, as this function returns
  // no error.
  IPv6 a = parseIPv6(ep.ip).value_or(IPv6{});
  if (xored) {
    for (int i = 0; i < 4; ++i) a[i] ^= static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
    for (int i = 0; i < 12; ++i) a[4 + i] ^= id[i];
  }
  put16(msg, type);
  put16(msg, 20);
  msg.push_back(0);
  msg.push_back(0x02);
  put16(msg, port);
  msg.insert(msg.end(), a.begin(), a.end());
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // Built once, at the first call; C++ makes this initialisation safe between threads. Bits are
  // taken lowest first, which is why the polynomial is in its reflected form.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encodeBindingRequest(const StunTransactionId& id) {
  auto msg = header(kStunBindingRequest, id);
  addFingerprint(msg);
  return msg;
}

base::Result<StunResponse> parseBindingResponse(std::span<const std::uint8_t> msg) {
  if (msg.size() < 20) return base::fail("mensaje STUN demasiado corto");
  // The two top bits are zero in STUN messages, which tells them apart from other protocols on the
  // same port.
  if ((msg[0] & 0xC0) != 0) return base::fail("no es un mensaje STUN");
  if (get16(msg, 0) != kStunBindingSuccess) return base::fail("no es una respuesta STUN de éxito");
  std::uint16_t len = get16(msg, 2);
  // The length has to account for the whole datagram, so missing or extra bytes at the end are
  // refused too.
  if (len % 4 != 0 || std::size_t(len) + 20 != msg.size()) {
    return base::fail("longitud de mensaje STUN incorrecta");
  }
  if (get32(msg, 4) != kStunMagicCookie) return base::fail("cookie STUN incorrecta");
  StunResponse out;
  std::copy(msg.begin() + 8, msg.begin() + 20, out.id.begin());

  std::size_t at = 20;
  while (at < msg.size()) {
    if (at + 4 > msg.size()) return base::fail("atributo STUN truncado");
    std::uint16_t type = get16(msg, at);
    std::uint16_t alen = get16(msg, at + 2);
    // Values are padded to a multiple of 4, so 11 bytes take up 12. Working in size_t keeps a
    // length near 65535 from wrapping.
    std::size_t padded = (std::size_t(alen) + 3) & ~std::size_t(3);
    if (at + 4 + padded > msg.size()) return base::fail("atributo STUN truncado");
    auto value = msg.subspan(at + 4, alen);
    // The first attribute of a kind counts; a repeated one is skipped without being parsed, like
    // unknown types.
    if (type == kStunAttrXorMappedAddress && !out.xorMapped) {
      auto ep = parseAddress(value, true, out.id);
      if (!ep) return std::unexpected(ep.error());
      out.xorMapped = *ep;
    } else if (type == kStunAttrMappedAddress && !out.mapped) {
      auto ep = parseAddress(value, false, out.id);
      if (!ep) return std::unexpected(ep.error());
      out.mapped = *ep;
    } else if (type == kStunAttrFingerprint) {
      // The fingerprint has to be the last attribute, 8 bytes in all. A message without one is
      // accepted.
      if (alen != 4 || at + 8 != msg.size()) return base::fail("FINGERPRINT STUN mal colocado");
      std::uint32_t want = crc32(msg.first(at)) ^ kFingerprintXor;
      if (get32(msg, at + 4) != want) return base::fail("FINGERPRINT STUN incorrecto");
    }
    at += 4 + padded;
  }
  // The id is returned unchecked; matching it to a request is up to the caller.
  return out;
}

std::vector<std::uint8_t> encodeBindingResponse(const StunTransactionId& id,
                                                const std::optional<StunEndpoint>& xorMapped,
                                                const std::optional<StunEndpoint>& mapped,
                                                bool fingerprint) {
  auto msg = header(kStunBindingSuccess, id);
  if (mapped) putAddress(msg, kStunAttrMappedAddress, *mapped, false, id);
  if (xorMapped) putAddress(msg, kStunAttrXorMappedAddress, *xorMapped, true, id);
  // Needed when no fingerprint follows; addFingerprint() sets the length again to count its own 8
  // bytes.
  setLength(msg);
  if (fingerprint) addFingerprint(msg);
  return msg;
}

}  // namespace tolvo::netinfo
