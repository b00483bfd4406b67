#include "netinfo/addr.h"

#include <gtest/gtest.h>

namespace tolvo::netinfo {
namespace {

TEST(AddrTest, ParseIPv4) {
  EXPECT_EQ(parseIPv4("192.168.1.20"), 0xC0A80114u);
  EXPECT_EQ(parseIPv4("0.0.0.0"), 0u);
  EXPECT_EQ(parseIPv4("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                          "1..2.3", "1.2.3.", "1234.1.1.1", "::1"}) {
    EXPECT_FALSE(parseIPv4(bad).has_value()) << bad;
  }
  EXPECT_EQ(formatIPv4(0xC0A80114u), "192.168.1.20");
}

TEST(AddrTest, ParseAndFormatIPv6) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  for (const Case& c : {
           Case{"::", "::"},
           Case{"::1", "::1"},
           Case{"2001:db8::1", "2001:db8::1"},
           Case{"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
           Case{"fe80::1:2", "fe80::1:2"},
           Case{"1::", "1::"},
           Case{"::ffff:10.0.0.1", "::ffff:a00:1"},
           Case{"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
           Case{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
       }) {
    SCOPED_TRACE(c.in);
    auto a = parseIPv6(c.in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(formatIPv6(*a), c.canonical);
  }
  for (const char* bad : {"", ":", ":1", "1:", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                          "12345::", "g::1", "1:2:3:4:5:6:7::8", "::1.2.3"}) {
    EXPECT_FALSE(parseIPv6(bad).has_value()) << bad;
  }
}

TEST(AddrTest, PublicAddr) {
  struct Case {
    const char* ip;
    bool isPublic;
  };
  for (const Case& c : {
           Case{"8.8.8.8", true},
           Case{"203.0.113.7", true},
           Case{"100.63.255.255", true},
           Case{"100.64.0.1", false},  // carrier-grade NAT
           Case{"100.127.255.254", false},
           Case{"100.128.0.1", true},
           Case{"10.1.2.3", false},
           Case{"172.16.0.1", false},
           Case{"172.31.255.255", false},
           Case{"172.32.0.1", true},
           Case{"192.168.0.1", false},
           Case{"127.0.0.1", false},
           Case{"169.254.1.1", false},
           Case{"0.0.0.0", false},
           Case{"255.255.255.255", false},
           Case{"224.0.0.1", false},
           Case{"2001:db8::1", true},
           Case{"2a00:1450::200e", true},
           Case{"::1", false},
           Case{"::", false},
           Case{"fe80::1", false},
           Case{"fc00::1", false},
           Case{"fd12:3456::1", false},
           Case{"ff02::1", false},
           Case{"::ffff:192.168.1.1", false},
           Case{"::ffff:8.8.4.4", true},
           Case{"no es una IP", false},
       }) {
    EXPECT_EQ(PublicAddr(c.ip), c.isPublic) << c.ip;
  }
}

TEST(AddrTest, MasksAndDirectedBroadcasts) {
  EXPECT_EQ(prefixOfMask(0xFFFFFF00u), 24);
  EXPECT_EQ(prefixOfMask(0xFFFFFFFFu), 32);
  EXPECT_EQ(prefixOfMask(0u), 0);
  EXPECT_EQ(prefixOfMask(0xFF00FF00u), std::nullopt);
  EXPECT_EQ(maskOfPrefix(20), 0xFFFFF000u);

  const IPv4 host = *parseIPv4("192.168.1.20");
  struct Case {
    int prefix;
    std::optional<std::string> want;
  };
  for (const Case& c : {
           Case{24, "192.168.1.255"},
           Case{8, "192.255.255.255"},
           Case{30, "192.168.1.23"},
           Case{31, std::nullopt},
           Case{32, std::nullopt},
           Case{7, std::nullopt},
           Case{0, std::nullopt},
       }) {
    auto b = bcastOf(host, c.prefix);
    EXPECT_EQ(b ? std::optional(formatIPv4(*b)) : std::nullopt, c.want) << c.prefix;
  }
}

TEST(AddrTest, ParseMac) {
  const Mac want = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const char* ok : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a.2b3c.4d5e"}) {
    EXPECT_EQ(parseMac(ok), want) << ok;
  }
  for (const char* bad :
       {"", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f:70", "00:1a:2b-3c:4d:5e", "0:1a:2b:3c:4d:5e",
        "00:1a:2b:3c:4d:5g", "001a2b3c4d5e", "001a.2b3c.4d5", " 00:1a:2b:3c:4d:5e"}) {
    EXPECT_FALSE(parseMac(bad).has_value()) << bad;
  }
  EXPECT_EQ(formatMac(want.data()), "00:1a:2b:3c:4d:5e");
}

}  // namespace
}  // namespace tolvo::netinfo
