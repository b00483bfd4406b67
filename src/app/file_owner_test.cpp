// The "files" channel in the engine: a file from the technician stored, nothing at all for a
// view-only technician, the half-received file gone when the peer closes, and the service's
// "enviar" reaching the technician.
#include <fstream>

#include <gmock/gmock.h>

#include "app/session_fixture.h"
#include "files/names.h"
#include "files/transfer.h"

namespace tolvo::app::testing {
namespace {

namespace fs = std::filesystem;

class FileOwnerTest : public SessionFixture {
 public:
  void SetUp() override {
    SessionFixture::SetUp();
    root = fs::temp_directory_path() / ("tolvo-file-owner-" + files::newID());
    downloadsDir = root / "Descargas";
  }
  void TearDown() override {
    if (conn && !finished) conn->send({{"type", "bye"}});
    SessionFixture::TearDown();
    fs::remove_all(root);
  }
  std::shared_ptr<FakeChannel> openFiles(FakePeer& pe) {
    auto ch = pe.channel("files");
    EXPECT_TRUE(ch);
    if (ch) ch->open();
    return ch;
  }
  static std::string ctl(const files::FileCtl& c) { return files::encodeFileCtl(c); }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(downloadsDir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
};

TEST_F(FileOwnerTest, StoresAFileAndTellsTheUser) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto ch = openFiles(*pe);
  ch->receive(ctl({.t = "start", .id = "t1", .name = "vacío.txt", .size = 0}));
  ch->receive(ctl({.t = "end", .id = "t1"}));
  auto reply = ch->nextJson();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (base::Json{{"t", "saved"}, {"id", "t1"}, {"name", "vacío.txt"}, {"size", 0}, {"msg", ""}}));
  EXPECT_THAT(stored(), ::testing::ElementsAre("vacío.txt"));
  EXPECT_TRUE(eventually([&] {
    return hasStatus("Archivo recibido: vacío.txt\nEstá en tu carpeta Descargas\\Tolvo.");
  }));
}

TEST_F(FileOwnerTest, ViewOnlyTechnicianGetsNothingDone) {
  start();
  auto pe = welcomePresent({{"viewOnly", true}});
  ASSERT_TRUE(pe);
  auto ch = openFiles(*pe);
  ch->receive(ctl({.t = "start", .id = "t1", .name = "a.txt", .size = 0}));
  ch->receive(ctl({.t = "end", .id = "t1"}));
  EXPECT_FALSE(ch->nextJson(std::chrono::milliseconds(300)));
  EXPECT_FALSE(fs::exists(downloadsDir));
}

TEST_F(FileOwnerTest, ClosedPeerLeavesNoTemporaryFile) {
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto ch = openFiles(*pe);
  ch->receive(ctl({.t = "start", .id = "t1", .name = "a.txt", .size = 10}));
  ASSERT_TRUE(eventually([&] { return stored().size() == 1; }));
  EXPECT_TRUE(stored()[0].starts_with(".tolvo-"));
  conn->send({{"type", "bye"}});
  ASSERT_TRUE(waitEnd());
  EXPECT_TRUE(stored().empty());
}

TEST_F(FileOwnerTest, EnviarSendsTheFileToTheTechnician) {
  cfg.Commands = std::make_shared<CommandQueue>(8);
  fs::create_directories(root);
  std::ofstream(root / "informe.txt") << "contenido";
  start();
  auto pe = welcomePresent();
  ASSERT_TRUE(pe);
  auto ch = openFiles(*pe);
  ASSERT_TRUE(cfg.Commands->post({.Kind = "enviar", .Paths = {(root / "informe.txt").string()}}));
  auto start = ch->nextJson();
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["t"], "start");
  EXPECT_EQ((*start)["name"], "informe.txt");
  EXPECT_EQ((*start)["size"], 9);
  EXPECT_EQ(ch->sent.pop(5s), "contenido");
  auto end = ch->nextJson();
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["t"], "end");
  EXPECT_EQ((*end)["id"], (*start)["id"]);
  EXPECT_TRUE(eventually([&] { return hasStatus("Enviado al técnico: informe.txt"); }));
}

// The service's "enviar" goes to the main technician and then to an additional one, each on his
// own peer's channel.
TEST_F(FileOwnerTest, EnviarReachesEveryTechnicianWithAPeer) {
  cfg.Commands = std::make_shared<CommandQueue>(8);
  cfg.Unattended = true;
  fs::create_directories(root);
  std::ofstream(root / "a.txt") << "AAA";
  start();
  auto mainPeer = welcomePresent();
  ASSERT_TRUE(mainPeer);
  auto mainFiles = openFiles(*mainPeer);
  conn->send({{"type", "extra-tech"}, {"token", "tok-luis"}, {"techName", "Luis"}, {"viewOnly", false}});
  auto luis = server.conns.pop();
  ASSERT_TRUE(luis);
  ASSERT_TRUE((*luis)->next());  // his auth
  (*luis)->send({{"type", "welcome"}, {"peerPresent", true}});
  auto luisPeer = rtc->peers.pop();
  ASSERT_TRUE(luisPeer);
  ASSERT_TRUE((*luis)->nextOf("offer"));
  auto luisFiles = openFiles(**luisPeer);

  ASSERT_TRUE(cfg.Commands->post({.Kind = "enviar", .Paths = {(root / "a.txt").string()}}));
  for (auto* ch : {&mainFiles, &luisFiles}) {
    auto st = (*ch)->nextJson();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["t"], "start");
    EXPECT_EQ((*ch)->sent.pop(5s), "AAA");
    auto end = (*ch)->nextJson();
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["t"], "end");
  }
  EXPECT_TRUE(eventually([&] { return hasStatus("Enviado al técnico: a.txt"); }));
  (*luis)->send({{"type", "bye"}});
}

}  // namespace
}  // namespace tolvo::app::testing
