/*
 * Checks the JSON form of ICE candidates in both directions and the text of each channel and peer
 * state. Candidates go through toJson and back through candidateFromJson, while parsed literals
 * supply the null, missing and wrongly typed members that toJson doesn't write. The tests share no
 * state and need no connection.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webrtc/webrtc.h"

namespace tolvo::net {
namespace {

TEST(CandidateJson, RoundTripsTheBrowserForm) {
  IceCandidate c{"candidate:1 1 udp 2122260223 10.213.0.1 50000 typ host", "0", 0, "abcd"};
  auto j = toJson(c);
  // The comparison is on exact text: nlohmann::json sorts object keys, so sdpMLineIndex comes
  // before sdpMid.
  EXPECT_EQ(j.dump(), R"({"candidate":"candidate:1 1 udp 2122260223 10.213.0.1 50000 typ host",)"
                      R"("sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"abcd"})");
  auto back = candidateFromJson(j);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->candidate, c.candidate);
  EXPECT_EQ(back->sdpMid, "0");
  EXPECT_EQ(back->sdpMLineIndex, 0);
  EXPECT_EQ(back->usernameFragment, "abcd");
}

TEST(CandidateJson, NullAndMissingMembersReadAsEmpty) {
  auto c = candidateFromJson(nlohmann::json::parse(
      R"({"candidate":"candidate:2 1 udp 1 10.0.0.1 9 typ relay","sdpMid":null,"sdpMLineIndex":null})"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->sdpMid, "");
  // An absent index can't be told from a real index of 0 after parsing.
  EXPECT_EQ(c->sdpMLineIndex, 0);
  EXPECT_EQ(c->usernameFragment, "");
  // The browser's end of candidates.
  auto end = candidateFromJson(nlohmann::json::parse(R"({"candidate":""})"));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->candidate.empty());
}

TEST(CandidateJson, RejectsWrongShapes) {
  // Each text is valid JSON, so parse succeeds and the refusal comes from candidateFromJson. The
  // indexes -1 and 70000 lie on either side of the range 0 to 65535.
  for (const char* text :
       {R"([])", R"("candidate")", R"({"candidate":5})", R"({"candidate":"x","sdpMLineIndex":"0"})",
        R"({"candidate":"x","sdpMLineIndex":-1})", R"({"candidate":"x","sdpMLineIndex":70000})",
        R"({"candidate":"x","sdpMid":1})"}) {
    auto c = candidateFromJson(nlohmann::json::parse(text));
    EXPECT_FALSE(c) << text;
    // EXPECT_FALSE doesn't stop the test, so error() is read just when there is one.
    if (!c) {
      EXPECT_NE(c.error().text().find("candidato ICE no válido"), std::string::npos);
    }
  }
}

TEST(StateNames, AreTheW3cNames) {
  EXPECT_EQ(stateName(ChannelState::Connecting), "connecting");
  EXPECT_EQ(stateName(ChannelState::Open), "open");
  EXPECT_EQ(stateName(ChannelState::Closing), "closing");
  EXPECT_EQ(stateName(ChannelState::Closed), "closed");
  EXPECT_EQ(stateName(PeerState::New), "new");
  EXPECT_EQ(stateName(PeerState::Connecting), "connecting");
  EXPECT_EQ(stateName(PeerState::Connected), "connected");
  EXPECT_EQ(stateName(PeerState::Disconnected), "disconnected");
  EXPECT_EQ(stateName(PeerState::Failed), "failed");
  EXPECT_EQ(stateName(PeerState::Closed), "closed");
}

}  // namespace
}  // namespace tolvo::net
