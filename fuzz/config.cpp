// The text of config.json (the file may have been edited by hand, cut short by a crash or
// planted): decoded, and a decoded configuration is written and read back unchanged.
#include "agent/config.h"
#include "check.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = agent::DecodeConfig(asText(data, size));
  if (!c) return 0;
  FUZZ_CHECK(c->complete());
  auto again = agent::DecodeConfig(c->encode());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Server == c->Server && again->Ports == c->Ports &&
             again->Insecure == c->Insecure && again->DeviceID == c->DeviceID &&
             again->Secret == c->Secret && again->Name == c->Name &&
             again->UninstallPw == c->UninstallPw);
  return 0;
}
