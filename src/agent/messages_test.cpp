#include "agent/messages.h"

#include <gtest/gtest.h>

#include "base/json_small_stack.h"

namespace tolvo::agent {
namespace {

TEST(IncomingTest, MembersFillFieldsWithoutRegardToCase) {
  auto in = decodeIncoming(R"({"TYPE":"connect","sessionid":"s1","Token":"t","techName":"Ana",
      "winSession":2,"sha256":"AB","uninstallPW":"pw","size":9007199254740993,"safe":true,
      "id":"w","targets":[{"MAC":"aa:bb:cc:dd:ee:ff","bcast":"192.168.1.255"}],"extra":{"x":1}})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Type, "connect");
  EXPECT_EQ(in->SessionID, "s1");
  EXPECT_EQ(in->Token, "t");
  EXPECT_EQ(in->TechName, "Ana");
  EXPECT_EQ(in->WinSession, 2);
  EXPECT_EQ(in->SHA256, "AB");
  EXPECT_EQ(in->UninstallPw, "pw");
  EXPECT_EQ(in->Size, 9007199254740993);
  EXPECT_TRUE(in->Safe);
  EXPECT_EQ(in->ID, "w");
  ASSERT_EQ(in->Targets.size(), 1u);
  EXPECT_EQ(in->Targets[0].mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(in->Targets[0].bcast, "192.168.1.255");
}

TEST(IncomingTest, AbsentAndNullMembersLeaveFieldsEmpty) {
  auto in = decodeIncoming(R"({"type":"connect","winSession":null,"token":null})");
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->WinSession.has_value());
  EXPECT_EQ(in->Token, "");
  EXPECT_EQ(in->Size, 0);
}

TEST(IncomingTest, FramesOfTheWrongShapeAreDropped) {
  for (const char* bad :
       {"", "no es json", "[1,2]", "\"welcome\"", R"({"type":5})",
        R"({"type":"reboot","safe":"yes"})", R"({"type":"update","size":1.5})",
        R"({"type":"wol","targets":{"mac":"x"}})", R"({"type":"connect","winSession":"2"})"}) {
    EXPECT_FALSE(decodeIncoming(bad)) << bad;
  }
}

TEST(OutgoingTest, ListsAreNullWhenEmpty) {
  EXPECT_TRUE(sessionsJson({}).is_null());
  EXPECT_TRUE(nicsJson({}).is_null());
  EXPECT_TRUE(stringsJson({}).is_null());
  EXPECT_EQ(nicsJson({{"aa:bb:cc:dd:ee:ff", "10.0.0.2", 24}}).dump(),
            R"([{"ip":"10.0.0.2","mac":"aa:bb:cc:dd:ee:ff","prefix":24}])");
  EXPECT_EQ(toJson(UserSession{4294967295u, "u", "RDP-Tcp#0", "disconnected", false})["id"],
            4294967295u);
}

// The channel reads frames of up to 64 KiB; the service's threads have 1 MiB on Windows.
TEST(IncomingTest, DeeplyNestedFrameIsDroppedOnAServiceSizedStack) {
  std::string frame = R"({"type":"wol","id":"1","targets":)";
  const std::size_t depth = (65536 - frame.size() - 1) / 2;
  frame += std::string(depth, '[') + std::string(depth, ']') + "}";
  std::optional<Incoming> in = Incoming{};
  ASSERT_TRUE(base::runOnStack(base::kServiceThreadStack, [&] { in = decodeIncoming(frame); }));
  EXPECT_FALSE(in.has_value());
}

}  // namespace
}  // namespace tolvo::agent
