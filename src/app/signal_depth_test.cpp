// Messages from a technician (relayed by the signalling server, or sent on the input channel)
// that nest deeper than anything real are dropped, even on a thread with a small stack.
#include <gtest/gtest.h>

#include <string>

#include "app/input_channel.h"
#include "app/session.h"
#include "base/json_small_stack.h"

namespace tolvo::app {
namespace {

std::string deepMember(std::string head, std::size_t size) {
  const std::size_t depth = (size - head.size() - 1) / 2;
  return head + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(NestedMessageTest, DeepSignallingAndInputMessagesAreDropped) {
  // The signalling read limit is 256 KiB, the input channel's messages are not much smaller.
  const std::string signal = deepMember(R"({"type":"welcome","iceServers":)", 262144);
  const std::string input = deepMember(R"({"t":"sysinfo","paths":)", 262144);
  bool signalOk = true, inputOk = true;
  ASSERT_TRUE(base::runOnStack(base::kServiceThreadStack, [&] {
    signalOk = decodeSignal(signal).has_value();
    inputOk = inputMsg(input).has_value();
  }));
  EXPECT_FALSE(signalOk);
  EXPECT_FALSE(inputOk);
}

}  // namespace
}  // namespace tolvo::app
