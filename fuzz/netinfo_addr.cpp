// Address texts from the console (wake-on-LAN targets) and from the system: MAC, IPv4 and IPv6
// parse to values that print and parse back the same, and the magic packet is built from the
// MAC exactly.
#include "base/json.h"
#include "base/text.h"
#include "check.h"
#include "netinfo/addr.h"
#include "netinfo/netinfo.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  if (auto v4 = netinfo::parseIPv4(text)) {
    FUZZ_CHECK(netinfo::formatIPv4(*v4) == text);
    for (int p = 8; p <= 30; ++p) (void)netinfo::bcastOf(*v4, p);
    if (auto prefix = netinfo::prefixOfMask(*v4)) FUZZ_CHECK(netinfo::maskOfPrefix(*prefix) == *v4);
  }
  if (auto v6 = netinfo::parseIPv6(text)) {
    auto again = netinfo::parseIPv6(netinfo::formatIPv6(*v6));
    FUZZ_CHECK(again && *again == *v6);
  }
  (void)netinfo::PublicAddr(text);

  // A console's MAC may come with white space around it; the packet is built without it.
  auto mac = netinfo::parseMac(base::trimSpace(text));
  auto packet = netinfo::magicPacket(text);
  FUZZ_CHECK(mac.has_value() == packet.has_value());
  if (mac) {
    const std::string printed = netinfo::formatMac(mac->data());
    FUZZ_CHECK(netinfo::parseMac(printed) == mac);
    FUZZ_CHECK(packet->size() == 102);
    for (int i = 0; i < 6; ++i) FUZZ_CHECK((*packet)[i] == 0xFF);
    for (int r = 0; r < 16; ++r) {
      FUZZ_CHECK(std::equal(mac->begin(), mac->end(), packet->begin() + 6 + 6 * r));
    }
  } else {
    FUZZ_CHECK(packet.error().text().starts_with("MAC no válida: "));
  }

  if (auto j = base::parseJson(text)) (void)netinfo::decodeWolTarget(*j);
  return 0;
}
