// The file manager on a whole session's "fs" channel: requests answered there, the audit on the
// signalling channel, the window's status line, view-only, and an upload's temporary file gone
// with the peer.
#include <gmock/gmock.h>

#include <filesystem>

#include "app/session_fixture.h"

namespace tolvo::app::testing {
namespace {

namespace fs = std::filesystem;

class FsOwnerTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    char tmpl[] = "/tmp/fs-owner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    withFiles = true;
  }
  void TearDown() override {
    SessionFixture::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<FakeChannel> openFs(FakePeer& pe) {
    auto ch = pe.channel("fs");
    EXPECT_TRUE(ch);
    if (ch) ch->open();
    return ch;
  }
  std::string dir;
};

TEST_F(FsOwnerTest, RequestsAnsweredOnTheChannelWithAuditAndStatus) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto fsch = openFs(*pe);
  fsch->receive(R"({"op":"roots","id":1})");
  auto roots = fsch->nextJson();
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots,
            (base::Json{{"id", 1}, {"ok", true}, {"roots", base::Json::array()}, {"sep", "/"}}));

  fsch->receive(
      base::dumpJson(base::Json{{"op", "mkdir"}, {"id", 2}, {"path", dir}, {"name", "Nueva"}}));
  auto made = fsch->nextJson();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["path"], dir + "/Nueva");
  auto audit = conn->nextOf("audit");
  ASSERT_TRUE(audit);
  EXPECT_EQ(
      *audit,
      (base::Json{{"type", "audit"}, {"action", "carpeta-creada"}, {"detail", dir + "/Nueva"}}));
  EXPECT_TRUE(eventually([&] { return hasStatus("Ana ha creado la carpeta " + dir + "/Nueva"); }));
  EXPECT_TRUE(hasStatus("Ana está viendo los archivos de este equipo."));
  EXPECT_THAT(logs(), ::testing::HasSubstr("accion=\"Ana ha creado la carpeta"));

  // An upload left open goes with the peer.
  fsch->receive(base::dumpJson(
      base::Json{{"op", "put"}, {"id", 3}, {"path", dir}, {"name", "a.txt"}, {"size", 5}}));
  auto ready = fsch->nextJson();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["ready"], true);
  auto temps = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir))
      n += e.path().filename().string().starts_with(".tolvo-");
    return n;
  };
  EXPECT_EQ(temps(), 1);
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_EQ(temps(), 0);
}

TEST_F(FsOwnerTest, ViewOnlyTechnicianIsRefusedWithEnd) {
  start();
  auto pe = welcomePresent({{"viewOnly", true}});
  ASSERT_TRUE(pe);
  auto fsch = openFs(*pe);
  fsch->receive(base::dumpJson(base::Json{{"op", "list"}, {"id", 4}, {"path", dir}}));
  auto r = fsch->nextJson();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            (base::Json{
                {"id", 4},
                {"ok", false},
                {"error", "Estás en modo «Solo ver»: no tienes acceso a los archivos del equipo."},
                {"end", true}}));
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
}

}  // namespace
}  // namespace tolvo::app::testing
