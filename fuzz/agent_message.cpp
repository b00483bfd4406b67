// A message from the console on the agent channel.
#include "agent/messages.h"
#include "check.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = agent::decodeIncoming(asText(data, size));
  if (in) {
    // Whatever was read must be writable again (a string holding invalid UTF-8 would throw).
    nlohmann::json out{{"type", in->Type},
                       {"sessionId", in->SessionID},
                       {"name", in->Name},
                       {"targets", in->Targets.size()}};
    FUZZ_CHECK(!out.dump().empty());
  }
  return 0;
}
