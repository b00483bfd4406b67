#include "ipc/request.h"

#include <gtest/gtest.h>

#include "base/json_small_stack.h"
#include "ipc/pipe.h"

namespace tolvo::ipc {
namespace {

TEST(RequestTest, WireFormOmitsEmptyMembers) {
  EXPECT_EQ(encodeRequest({"estado", {}, 2, ""}), R"({"cmd":"estado","session":2})");
  EXPECT_EQ(encodeRequest({"enviar", {"C:\\a b.txt"}, 1, "77"}),
            R"({"cmd":"enviar","paths":["C:\\a b.txt"],"session":1,"id":"77"})");
  EXPECT_EQ(encodeResponse(reply(true)), R"({"ok":true})");
  EXPECT_EQ(encodeResponse(Response{true, "", true, true, {"Ana", "Luis"}, "PC-01"}),
            R"({"ok":true,"online":true,"paused":true,"techs":["Ana","Luis"],"name":"PC-01"})");
  auto back = decodeResponse(R"({"OK":true,"Msg":"hola","TECHS":["x"]})");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->OK);
  EXPECT_EQ(back->Msg, "hola");
  EXPECT_EQ(back->Techs, std::vector<std::string>{"x"});
}

TEST(RequestTest, ServerReplacesTheClaimedSessionAndDropsBadLines) {
  int seenSession = -99;
  Handler h = [&](const std::string& cmd, const std::vector<std::string>&, int session,
                  const std::string&) {
    seenSession = session;
    return reply(cmd == "estado", cmd == "estado" ? "" : "orden desconocida");
  };
  auto a = answerLine(h, R"({"cmd":"estado","session":5})", 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(seenSession, 2);
  EXPECT_EQ(*a, R"({"ok":true})");
  EXPECT_EQ(*answerLine(h, R"({"cmd":"otra"})", 2), R"({"ok":false,"msg":"orden desconocida"})");
  for (const char* bad : {"", "no json", "[1,2]", R"({"cmd":5})", R"({"paths":"x"})"}) {
    EXPECT_FALSE(answerLine(h, bad, 2).has_value()) << bad;
  }
}

// A control line fills its 64 KiB with brackets; the service thread that reads it has 1 MiB.
TEST(RequestTest, DeeplyNestedLineIsDroppedOnAServiceSizedStack) {
  std::string line = R"({"cmd":"enviar","paths":)";
  const std::size_t depth = (kMaxLine - line.size() - 2) / 2;
  line += std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_LE(line.size(), kMaxLine);
  bool called = false;
  Handler h = [&](const std::string&, const std::vector<std::string>&, int, const std::string&) {
    called = true;
    return reply(true);
  };
  std::optional<std::string> answer = "not run";
  ASSERT_TRUE(base::runOnStack(base::kServiceThreadStack, [&] { answer = answerLine(h, line, 2); }));
  EXPECT_FALSE(answer.has_value());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tolvo::ipc
