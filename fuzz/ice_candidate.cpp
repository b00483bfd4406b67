// A trickled candidate from the technician's browser: what is read is written back the same.
#include "base/json.h"
#include "check.h"
#include "webrtc/webrtc.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = base::parseJson(asText(data, size));
  if (!j) return 0;
  auto c = net::candidateFromJson(*j);
  if (!c) return 0;
  FUZZ_CHECK(c->sdpMLineIndex >= 0 && c->sdpMLineIndex <= 65535);
  auto again = net::candidateFromJson(*base::parseJson(base::dumpJson(net::toJson(*c))));
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->candidate == c->candidate && again->sdpMid == c->sdpMid &&
             again->sdpMLineIndex == c->sdpMLineIndex &&
             again->usernameFragment == c->usernameFragment);
  return 0;
}
