// A datagram that came back to the public-address query: parsed, and what was read encodes to a
// response (with its FINGERPRINT) that parses to the same addresses.
#include "check.h"
#include "netinfo/stun.h"

using namespace tolvo;

namespace {
bool same(const std::optional<netinfo::StunEndpoint>& a,
          const std::optional<netinfo::StunEndpoint>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->ip == b->ip && a->port == b->port);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = netinfo::parseBindingResponse({data, size});
  if (!r) return 0;
  auto bytes = netinfo::encodeBindingResponse(r->id, r->xorMapped, r->mapped, true);
  auto again = netinfo::parseBindingResponse(bytes);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->id == r->id && same(again->xorMapped, r->xorMapped) &&
             same(again->mapped, r->mapped));
  return 0;
}
