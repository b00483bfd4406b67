/*
 * Checks the STUN encoder and parser against fixed bytes, by round trips and with damaged
 * messages, all in memory. The fixed bytes matter because a mistake made alike in both directions
 * would pass a round trip unnoticed.
 */
#include "netinfo/stun.h"

#include <gtest/gtest.h>

namespace tolvo::netinfo {
namespace {

// Takes two digits per byte and ignores an odd one at the end. std::stoi throws on a pair that
// does not start with a number.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunTest, Crc32MatchesTheStandardCheckValue) {
  // The check value of a CRC variant is by convention its result for these nine ASCII digits.
  const std::string s = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
}

TEST(StunTest, BindingRequestBytes) {
  // The header has length 8, the cookie and the id; then come attribute type 0x8028, length 4 and
  // the masked checksum.
  const std::vector<std::uint8_t> want = {
      0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x80, 0x28, 0x00, 0x04, 0x5b, 0x20, 0xf9, 0xcc};
  EXPECT_EQ(encodeBindingRequest(kId), want);
}

// The IPv4 sample response of the STUN test vectors (with SOFTWARE, MESSAGE-INTEGRITY and
// FINGERPRINT attributes around the XOR-MAPPED-ADDRESS).
TEST(StunTest, ParsesTheStandardSampleResponse) {
  // The length 0x003c is 60, for 80 bytes in all. The 11-byte SOFTWARE text is padded to 12, so
  // the address is found only if padding is skipped correctly.
  auto msg = fromHex(
      "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147"
      "e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
  auto r = parseBindingResponse(msg);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->xorMapped.has_value());
  EXPECT_EQ(r->xorMapped->ip, "192.0.2.1");
  EXPECT_EQ(r->xorMapped->port, 32853);
  EXPECT_FALSE(r->mapped.has_value());
  EXPECT_EQ(r->id[0], 0xb7);

  // One flipped bit anywhere breaks the FINGERPRINT.
  msg[30] ^= 0x01;
  // Byte 30 lies in the SOFTWARE text, which the parser otherwise skips, so the checksum alone can
  // catch the change.
  EXPECT_FALSE(parseBindingResponse(msg).has_value());
}

TEST(StunTest, ResponsesRoundTrip) {
  struct Case {
    std::optional<StunEndpoint> xorMapped;
    std::optional<StunEndpoint> mapped;
    bool fingerprint;
  };
  // The cases cover each attribute alone, a message without fingerprint, and both together, with
  // an IPv6 address whose mask includes the transaction id and the highest port.
  for (const Case& c : {
           Case{StunEndpoint{"203.0.113.7", 54321}, std::nullopt, true},
           Case{std::nullopt, StunEndpoint{"198.51.100.2", 3478}, false},
           Case{StunEndpoint{"2001:db8::1234", 1}, StunEndpoint{"8.8.8.8", 65535}, true},
       }) {
    auto r = parseBindingResponse(encodeBindingResponse(kId, c.xorMapped, c.mapped, c.fingerprint));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->id, kId);
    ASSERT_EQ(r->xorMapped.has_value(), c.xorMapped.has_value());
    ASSERT_EQ(r->mapped.has_value(), c.mapped.has_value());
    if (c.xorMapped) {
      EXPECT_EQ(r->xorMapped->ip, c.xorMapped->ip);
      EXPECT_EQ(r->xorMapped->port, c.xorMapped->port);
    }
    if (c.mapped) {
      EXPECT_EQ(r->mapped->ip, c.mapped->ip);
      EXPECT_EQ(r->mapped->port, c.mapped->port);
    }
  }
}

TEST(StunTest, MalformedMessagesAreRejected) {
  // Without FINGERPRINT, so that each change below is caught by its own check.
  const auto good =
      encodeBindingResponse(kId, StunEndpoint{"203.0.113.7", 1000}, std::nullopt, false);
  auto signedMsg =
      encodeBindingResponse(kId, StunEndpoint{"203.0.113.7", 1000}, std::nullopt, true);
  signedMsg[27] ^= 0x01;  // the port, covered by the fingerprint
  // `good` has 32 bytes: the header up to 19, attribute type and length at 20 to 23, a reserved
  // byte, the family at 25, the port at 26 and 27, and the address. The changes below aim at these
  // offsets.
  auto mutate = [&](auto f) {
    auto m = good;
    f(m);
    return m;
  };
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(good.begin(), good.begin() + 19),
      encodeBindingRequest(kId),                            // a request, not a response
      mutate([](auto& m) { m[1] = 0x11; }),                 // error response
      mutate([](auto& m) { m[4] = 0x00; }),                 // cookie
      mutate([](auto& m) { m[3] += 4; }),                   // length beyond the data
      mutate([](auto& m) { m.resize(m.size() - 2); }),      // truncated
      mutate([](auto& m) { m[22] = 0x00, m[23] = 0x30; }),  // attribute longer than message
      mutate([](auto& m) { m[25] = 0x07; }),                // unknown address family
      signedMsg,
  };
  // The unchanged message must parse; otherwise the rejections below could share a cause unrelated
  // to the change made in each case.
  ASSERT_TRUE(parseBindingResponse(good).has_value());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(parseBindingResponse(bad[i]).has_value()) << "case " << i;
  }
}

}  // namespace
}  // namespace tolvo::netinfo
