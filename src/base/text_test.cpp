#include "base/text.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

TEST(TextTest, Utf16RoundTripKeepsEveryPlane) {
  const std::string s = "año € \xF0\x9F\x98\x80 z";  // ñ, euro sign, an emoji (surrogate pair)
  std::u16string u = toUtf16(s);
  EXPECT_EQ(u, u"año € \U0001F600 z");
  EXPECT_EQ(toUtf8(u), s);
  EXPECT_EQ(narrow(wide(s)), s);
  EXPECT_EQ(wide("é").size(), 1u);
}

TEST(TextTest, InvalidInputBecomesReplacementChar) {
  struct Case {
    std::string in;
    std::string sanitized;
    std::size_t points;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const Case& c : {
           Case{"ok", "ok", 2},
           Case{"a\xff"
                "b",
                "a" + R + "b", 3},
           Case{"\xC3", R, 1},                          // truncated two-byte form
           Case{"\xC0\xAF", R + R, 2},                  // overlong slash
           Case{"\xED\xA0\x80", R + R + R, 3},          // encoded surrogate
           Case{"\xF4\x90\x80\x80", R + R + R + R, 4},  // above U+10FFFF
           Case{"\xE2\x82", R + R, 2},                  // truncated euro sign
           Case{R, R, 1},                               // a real U+FFFD stays valid
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeUtf8(c.in), c.sanitized);
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.sanitized);
    EXPECT_EQ(countCodePoints(c.in), c.points);
    EXPECT_EQ(toUtf8(toUtf16(c.in)), c.sanitized);
  }
  EXPECT_EQ(toUtf8(std::u16string(u"a\xD800")), "a" + R);  // lone high surrogate
  EXPECT_EQ(toUtf8(std::u16string(u"\xDC00z")), R + "z");  // lone low surrogate
}

TEST(TextTest, CutCodePointsNeverSplitsASequence) {
  const std::string s = "ñ€\xF0\x9F\x98\x80x";
  EXPECT_EQ(cutCodePoints(s, 0), "");
  EXPECT_EQ(cutCodePoints(s, 1), "ñ");
  EXPECT_EQ(cutCodePoints(s, 3), "ñ€\xF0\x9F\x98\x80");
  EXPECT_EQ(cutCodePoints(s, 99), s);
  EXPECT_EQ(countCodePoints(s), 4u);
}

TEST(TextTest, TrimSplitAndCase) {
  EXPECT_EQ(trimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(splitTrim(" a, b ,,c ", ','), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(splitTrim("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(toLowerAscii("DeviceID Ñ"), "deviceid Ñ");
  EXPECT_TRUE(equalFold("deviceId", "DEVICEID"));
  EXPECT_FALSE(equalFold("deviceId", "deviceI"));
  EXPECT_TRUE(startsWithFold("--Sesion=1", "--sesion"));
}

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"plain", "plain"},
    {R"(C:\dir\file)", R"(C:\dir\file)"},
    {R"(C:\dir\)", R"(C:\dir\)"},  // no quoting, so trailing backslashes stay single
    {"two words", R"("two words")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(x\"y)", R"("x\\\"y")"},
    {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
    {R"(back\\ slash)", R"("back\\ slash")"},
    {R"(--tecnico=Ana "la" Pérez\)", R"("--tecnico=Ana \"la\" Pérez\\")"},
};

TEST(TextTest, QuoteWindowsArg) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
  }
}

TEST(TextTest, JoinedArgumentsSplitBackUnchanged) {
  std::vector<std::string> args = {R"(C:\Program Files\Tolvo Nirvel\tolvo-nirvel.exe)"};
  for (const QuoteCase& c : kQuoteCases) args.push_back(c.arg);
  std::string line = joinWindowsArgs(args);
  EXPECT_EQ(splitWindowsArgs(line), args);
  EXPECT_EQ(joinWindowsArgs({"a.exe", "--ayudante", "--sesion=1"}), "a.exe --ayudante --sesion=1");
}

}  // namespace
}  // namespace tolvo::base
