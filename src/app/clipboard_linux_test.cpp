// The shared clipboard through a whole session, on the real CLIPBOARD selection of a private
// Xvfb: another client on the display stands for the programs of the local user.
#include <gmock/gmock.h>

#include "app/session_fixture.h"
#include "clip/clipboard.h"
#include "platform/xvfb_env_test.h"

namespace tolvo::app::testing {
namespace {

using namespace std::chrono_literals;

class SharedClipboard : public SessionFixture {
 public:
  void SetUp() override {
    SessionFixture::SetUp();
    auto& x = platform::testenv::Xvfb::get();
    ASSERT_TRUE(x.ok());
    auto agent = clip::makeX11Clipboard(x.display(), 0, nullptr);
    auto user = clip::makeX11Clipboard(x.display(), 0, nullptr);
    ASSERT_TRUE(agent && user);
    clipboard = *agent;
    local = *user;
    cfg.Unattended = true;
  }
  void TearDown() override {
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
  }
  // Luis joins and opens his "input" channel; `viewOnly` comes with his welcome.
  std::shared_ptr<FakeChannel> joinLuis(bool viewOnly) {
    conn->send({{"type", "extra-tech"}, {"token", "tok-luis"}, {"techName", "Luis"}});
    auto c = server.conns.pop();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    luis = *c;
    EXPECT_TRUE(luis->next());  // auth
    luis->send({{"type", "welcome"}, {"peerPresent", true}, {"viewOnly", viewOnly}});
    auto pe = rtc->peers.pop();
    EXPECT_TRUE(pe);
    if (!pe) return nullptr;
    EXPECT_TRUE(luis->nextOf("offer"));
    return openInput(**pe);
  }
  std::string localText() {
    auto t = local->text();
    return t ? *t : "<" + t.error().text() + ">";
  }

  std::shared_ptr<platform::Clipboard> local;
  std::shared_ptr<FakeConn> luis;
};

TEST_F(SharedClipboard, FlowsBothWaysWithoutEchoAndLeavesViewOnlyOut) {
  ASSERT_TRUE(local->setText("antes de la sesión"));
  start();
  auto ana = openInput(*welcomePresent());
  ASSERT_TRUE(ana);
  auto hello = ana->nextOf("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["clip"], true);
  auto luisIn = joinLuis(true);
  ASSERT_TRUE(luisIn);
  ASSERT_TRUE(luisIn->nextOf("hello"));

  // Copied on the machine: Ana gets it, Luis (view-only) does not; the text present before the
  // watcher started was never sent.
  ASSERT_TRUE(local->setText("copiado\r\naquí"));
  auto got = ana->nextOf("clip");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "copiado\naquí");
  EXPECT_EQ((*got)["of"], 1);
  const auto firstId = (*got)["id"].get<std::int64_t>();

  // Luis's paste never reaches the clipboard.
  luisIn->receive(R"({"t":"clip","id":1,"part":0,"of":1,"text":"de Luis"})");
  EXPECT_EQ(localText(), "copiado\naquí");
  // Ana's, in two parts, does, and comes back to nobody.
  ana->receive(R"({"t":"clip","id":40,"part":0,"of":2,"text":"pegado "})");
  ana->receive(R"({"t":"clip","id":40,"part":1,"of":2,"text":"por Ana"})");
  EXPECT_EQ(localText(), "pegado por Ana");
  // The watcher polls every 500 ms of the session's clock, which runs 1000 times faster here.
  EXPECT_FALSE(ana->nextOf("clip", 300ms)) << "the pasted text came back";
  EXPECT_FALSE(luisIn->nextOf("clip", 10ms));

  // The same text copied again locally goes out again, with a new id.
  ASSERT_TRUE(local->setText("copiado\naquí"));
  got = ana->nextOf("clip");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "copiado\naquí");
  EXPECT_GT((*got)["id"].get<std::int64_t>(), firstId);
  EXPECT_FALSE(luisIn->nextOf("clip", 100ms));
}

TEST_F(SharedClipboard, ALongLocalTextGoesInPartsAndATooLongOneIsANotice) {
  start();
  auto ana = openInput(*welcomePresent());
  ASSERT_TRUE(ana);
  ASSERT_TRUE(ana->nextOf("hello"));
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\xF0\x9F\x98\x80";  // 20,000 code points
  ASSERT_TRUE(local->setText(text));
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    auto part = ana->nextOf("clip");
    ASSERT_TRUE(part);
    EXPECT_EQ((*part)["part"], i);
    EXPECT_EQ((*part)["of"], 3);
    joined += (*part)["text"].get<std::string>();
  }
  EXPECT_EQ(joined, text);
  ASSERT_TRUE(local->setText(std::string(clip::kMaxLocalCodePoints + 1, 'x')));
  auto n = ana->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"], clip::kTooLongNotice);
}

// A clipboard another program keeps open: every write fails the way the Windows one does.
class HeldClipboard final : public platform::Clipboard {
 public:
  std::uint32_t seq() override { return 1; }
  base::Result<std::string> text() override { return std::string(); }
  base::Status setText(std::string_view) override {
    return base::fail("el portapapeles está ocupado por otro programa");
  }
};

TEST_F(SharedClipboard, APasteThatCannotBeWrittenIsToldToItsTechnician) {
  clipboard = std::make_shared<HeldClipboard>();
  start();
  auto ana = openInput(*welcomePresent());
  ASSERT_TRUE(ana);
  ASSERT_TRUE(ana->nextOf("hello"));
  ana->receive(R"({"t":"clip","id":1,"part":0,"of":1,"text":"no entra"})");
  auto n = ana->nextOf("notice");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["msg"], "No se ha podido pegar: el portapapeles está ocupado por otro programa");
  EXPECT_THAT(logs(), ::testing::HasSubstr("portapapeles: no se puede escribir"));
}

}  // namespace
}  // namespace tolvo::app::testing
