/*
 * Tests parsing, the typed getters, the writer and the depth limit. decodeDevice sends a text
 * through decodeJson and JsonReader into a Device, so its cases cover the whole path from text to
 * record, while other tests call parseJson and the getters directly. Failures are recognised by a
 * fragment of the error text, which ties these tests to the Spanish wording in json.cpp. The last
 * test repeats a refusal on a thread with a small stack.
 */
#include "base/json.h"
#include "base/json_small_stack.h"

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

// The fields pick different read overloads: text, integer list, flag, narrow integer and text
// list. The uint16_t gives the range cases a limit of 65535.
struct Device {
  std::string id;
  std::vector<int> ports;
  bool insecure = false;
  std::uint16_t port = 0;
  std::vector<std::string> paths;
};

Result<Device> decodeDevice(std::string_view text) {
  return decodeJson<Device>(text, [](JsonReader& r, Device& d) {
    r.read("deviceId", d.id).read("ports", d.ports).read("insecure", d.insecure);
    r.read("port", d.port).read("paths", d.paths);
  });
}

TEST(JsonTest, MemberNamesIgnoreCaseAndExactSpellingWins) {
  auto j = parseJson(R"({"DEVICEID":"a","deviceid":"b","Other":1})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(findMember(*j, "deviceid")->get<std::string>(), "b");
  // Matches neither spelling exactly, so the scan decides: Json iterates in key order and capitals
  // sort first, which gives "DEVICEID".
  EXPECT_EQ(findMember(*j, "DeviceId")->get<std::string>(), "a");
  EXPECT_EQ(findMember(*j, "other")->get<int>(), 1);
  EXPECT_EQ(findMember(*j, "missing"), nullptr);
  EXPECT_EQ(findMember(Json::array({1}), "x"), nullptr);
}

TEST(JsonTest, DecodeAcceptsCaseVariantsAndIgnoresUnknownMembers) {
  // The third text also shows that 8443.0 is accepted as an integer and that a null list reads as
  // empty.
  for (const char* text : {
           R"({"deviceId":"d1","ports":[443,8443],"insecure":true,"port":80,"extra":{"x":1}})",
           R"({"DEVICEID":"d1","PORTS":[443,8443],"INSECURE":true,"PORT":80})",
           R"({"DeviceID":"d1","Ports":[443,8443.0],"Insecure":true,"Port":80,"paths":null})",
       }) {
    SCOPED_TRACE(text);
    auto d = decodeDevice(text);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->id, "d1");
    EXPECT_EQ(d->ports, (std::vector<int>{443, 8443}));
    EXPECT_TRUE(d->insecure);
    EXPECT_EQ(d->port, 80);
    EXPECT_TRUE(d->paths.empty());
  }
}

TEST(JsonTest, WrongShapeDropsTheWholeMessage) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // 1.5 fails as a wrong type because of its fraction, while 70000 and -1 are integers that miss
  // the range 0 to 65535. The array and the bare string parse well and are refused by the reader
  // for not being objects.
  for (const Case& c : {
           Case{R"({"deviceId":5})", "deviceId"},
           Case{R"({"ports":"443"})", "ports"},
           Case{R"({"ports":[443,"x"]})", "ports"},
           Case{R"({"ports":[1.5]})", "ports"},
           Case{R"({"insecure":"yes"})", "insecure"},
           Case{R"({"port":70000})", "fuera de rango"},
           Case{R"({"port":-1})", "fuera de rango"},
           Case{R"({"paths":[1]})", "paths"},
           Case{R"([1,2])", "objeto"},
           Case{R"("text")", "objeto"},
           Case{R"({"deviceId":"a",)", "JSON no válido"},
           Case{"", "JSON no válido"},
       }) {
    SCOPED_TRACE(c.text);
    auto d = decodeDevice(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().text().find(c.fragment), std::string::npos) << d.error().text();
  }
}

TEST(JsonTest, GettersGiveZeroValuesForAbsentOrNull) {
  auto j = parseJson(R"({"s":null,"n":null,"b":null,"l":null,"o":null})");
  ASSERT_TRUE(j.has_value());
  // One null and one absent member go through every getter: the null test precedes the type test,
  // so the expected type does not matter.
  for (const char* name : {"s", "absent"}) {
    EXPECT_EQ(getString(*j, name).value(), "");
    EXPECT_EQ(getInt(*j, name).value(), 0);
    EXPECT_EQ(getDouble(*j, name).value(), 0.0);
    EXPECT_FALSE(getBool(*j, name).value());
    EXPECT_TRUE(getList(*j, name).value().empty());
    EXPECT_TRUE(getStringList(*j, name).value().empty());
    EXPECT_TRUE(getIntList(*j, name).value().empty());
    EXPECT_FALSE(getObject(*j, name).value().has_value());
  }
}

TEST(JsonTest, GettersReportWrongTypes) {
  auto j = parseJson(R"({"s":1,"n":"1","b":0,"l":{},"o":[],"big":1e300})");
  ASSERT_TRUE(j.has_value());
  // "S" reaches "s" through the case-blind lookup, and the number there is not accepted as text.
  EXPECT_FALSE(getString(*j, "S").has_value());
  EXPECT_FALSE(getInt(*j, "n").has_value());
  // 1e300 is a whole number but lies above the 9.2e18 bound, so it is refused before any cast to
  // int64.
  EXPECT_FALSE(getInt(*j, "big").has_value());
  EXPECT_FALSE(getDouble(*j, "n").has_value());
  EXPECT_FALSE(getBool(*j, "b").has_value());
  EXPECT_FALSE(getList(*j, "l").has_value());
  EXPECT_FALSE(getObject(*j, "o").has_value());
  EXPECT_NE(getString(*j, "s").error().text().find("\"s\""), std::string::npos);
}

TEST(JsonTest, WriterOmitsEmptyAndWritesEmptyListsAsNull) {
  JsonWriter w;
  w.set("server", "h").list("ports", std::vector<int>{}).omitEmpty("insecure", false);
  w.omitEmpty("count", 0)
      .omitEmpty("name", std::string())
      .omitEmpty("paths", std::vector<std::string>{});
  // set writes a zero that omitEmpty would drop, and the expected text also fixes the member order
  // as the order of the calls.
  w.omitEmpty("kept", true).list("tags", std::vector<std::string>{"a"}).set("zero", 0);
  EXPECT_EQ(w.dump(), R"({"server":"h","ports":null,"kept":true,"tags":["a"],"zero":0})");
}

TEST(JsonTest, ANulByteAnywhereRefusesTheText) {
  using namespace std::string_literals;
  // The third came from fuzzing: it parsed as the number 0, the rest unread.
  for (const std::string& text : {R"({"deviceId":"a"})"s + '\0' + R"({"deviceId":"b"})", "[1]\0"s,
                                  "0\0\xC0"s, R"({"deviceId":"a)"s + '\0' + R"("})"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto j = parseJson(text);
    ASSERT_FALSE(j.has_value());
    EXPECT_NE(j.error().text().find("carácter nulo"), std::string::npos) << j.error().text();
  }
  EXPECT_EQ(getString(*parseJson(R"({"t":"a\u0000b"})"), "t").value(), "a"s + '\0' + "b");
}

TEST(JsonTest, InvalidUtf8InAStringCostsOnlyThatCharacter) {
  // The byte E9 is not followed by a continuation byte, so it is invalid UTF-8 and becomes the
  // three bytes of U+FFFD; the space and the 1 after it survive.
  auto j = parseJson("{\"name\":\"PC\xE9 1\"}");
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ(getString(*j, "name").value(), "PC\xEF\xBF\xBD 1");
}

TEST(JsonTest, DumpNeverThrowsOnInvalidUtf8) {
  // Built directly, since parseJson would already have replaced the byte. The literal is split
  // because b is a hex digit and would otherwise join the \xff escape.
  Json j = {{"t", std::string("a\xff"
                              "b")}};
  EXPECT_EQ(dumpJson(j),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// depth counts repetitions of open, not levels: an open of {"a":[ adds two levels each time.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonTest, NestingDeeperThanTheLimitIsRefusedAndBracketsInStringsDoNotCount) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string deepArrays = nested(32 * 1024, "[", "", "]");  // a 64 KiB line of brackets
  // With a limit of 64, the object case has 63 wrappers around {} and so reaches exactly 64, while
  // the mixed case repeats a pair 33 times and reaches 66.
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, "[", "1", "]"), true},
      {"objects at the limit", nested(kMaxJsonDepth - 1, R"({"a":)", "{}", "}"), true},
      {"arrays past the limit", nested(kMaxJsonDepth + 1, "[", "", "]"), false},
      {"mixed past the limit", nested(kMaxJsonDepth / 2 + 1, R"({"a":[)", "", "]}"), false},
      {"a 64 KiB line of brackets", deepArrays, false},
      {"deep inside a member", R"({"deviceId":"x","paths":)" + deepArrays + "}", false},
      {"unclosed and deep", std::string(200000, '['), false},
      {"brackets inside a string", R"({"deviceId":")" + std::string(100000, '[') + R"("})", true},
      {"an escaped quote does not end the string",
       R"({"deviceId":"\")" + std::string(1000, '{') + R"(\\"})", true},
      {"closing brackets first do not lower the count", "]]]]" + nested(65, "[", "", "]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeDevice(c.text);
    if (c.ok) {
      // Accepted texts are checked with parseJson alone, because some are arrays, which
      // decodeDevice refuses whatever their depth.
      auto j = parseJson(c.text);
      ASSERT_TRUE(j.has_value()) << j.error().text();
      // What is accepted can be copied, compared and written out without trouble.
      Json copy = *j;
      EXPECT_EQ(copy, *j);
      EXPECT_FALSE(dumpJson(copy).empty());
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_NE(d.error().text().find("JSON no válido"), std::string::npos) << d.error().text();
    }
  }
  auto refused = parseJson(deepArrays);
  ASSERT_FALSE(refused.has_value());
  // The loop matches only the general prefix, which a syntax error carries too; this proves that
  // the depth check was the one to refuse.
  EXPECT_NE(refused.error().text().find("niveles anidados"), std::string::npos);
}

// The largest outside message, a 256 KiB signalling message, on a thread with the stack the
// service's threads get on Windows: refused, and nothing on the way overflows.
TEST(JsonTest, LargestMessageOfBracketsIsRefusedOnAServiceSizedStack) {
  const std::string head = R"({"type":"welcome","iceServers":)";
  // Fills the message to exactly 262144 bytes: 31 for head, 1 for the final brace, and 131056
  // brackets each way.
  const std::size_t depth = (262144 - head.size() - 1) / 2;
  const std::string text = head + std::string(depth, '[') + std::string(depth, ']') + "}";
  bool refused = false;
  // runOnStack returns only after the thread has ended, so refused can be read without a lock. It
  // starts false, so a lambda that never ran would fail the test.
  ASSERT_TRUE(runOnStack(kServiceThreadStack, [&] { refused = !parseJson(text).has_value(); }));
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tolvo::base
