#include "nirvel/helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "nirvel/commands.h"
#include "nirvel/fake_launcher.h"
#include "nirvel/helper_env.h"
#include "nirvel/sessions.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::FakeProcess;
using testing::FakeSessions;
using testing::Messages;
using testing::userSession;

class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("helpers-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    connLog_ = std::make_shared<ConnectionLog>(dir_ / "conexiones.log");
    sessions_.sessions = {userSession(1, "EQUIPO\\ana", true), userSession(2, "EQUIPO\\luis"),
                          userSession(3, "EQUIPO\\eva")};
  }
  void TearDown() override {
    table_.reset();
    std::filesystem::remove_all(dir_);
  }

  Helpers& table(bool relaunch = true) {
    Helpers::Options o;
    o.Exe = "tolvo-nirvel";
    o.log = messages_.fn();
    o.Record = true;
    o.Relaunch = relaunch;
    o.connLog = connLog_;
    o.launcher = launcher_;
    o.sessions = sessions_.view();
    o.plainDrop = [this](long pid) {
      std::lock_guard lock(droppedMu_);
      dropped_.push_back(pid);
    };
    table_ = std::make_unique<Helpers>(std::move(o));
    return *table_;
  }

  std::vector<std::string> logLines() {
    std::ifstream in(dir_ / "conexiones.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ConnectionLog> connLog_;
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  FakeSessions sessions_;
  Messages messages_;
  std::mutex droppedMu_;
  std::vector<long> dropped_;
  std::unique_ptr<Helpers> table_;
};

const std::vector<std::string> kArgs = helperArgs("s1", "tok", "Ana");

TEST_F(HelpersTest, FastUserSwitchMovesTheHelperToTheNewConsoleSession) {
  auto& h = table();
  ASSERT_TRUE(h.Launch("s1", "Ana", -1, kArgs));
  FakeProcess* first = launcher_->waitStarted(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->launch().session, 1u);

  auto switched = std::chrono::steady_clock::now();
  sessions_.setConsole(2);
  ASSERT_TRUE(first->waitWritten("trasladar", 2s));
  // One watcher period, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - switched, 1s);
  EXPECT_EQ(first->written().back(), "{\"cmd\":\"trasladar\"}\n");
  EXPECT_TRUE(messages_.has("la consola pasa de la sesión de Windows 1 a la 2"));

  first->exit(0);
  FakeProcess* second = launcher_->waitStarted(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->launch().session, 2u);
  EXPECT_EQ(second->launch().args, kArgs);
  EXPECT_TRUE(
      messages_.waitFor("sesión s1: el ayudante sigue en la sesión de Windows 2 (consola)", 2s));
  EXPECT_EQ(h.Count(), 1);
}

TEST_F(HelpersTest, SeventhCrashWithinFiveMinutesIsNotRelaunched) {
  auto& h = table();
  ASSERT_TRUE(h.Launch("s1", "Ana", -1, kArgs));
  for (size_t i = 0; i < 7; ++i) {
    FakeProcess* p = launcher_->waitStarted(i);
    ASSERT_NE(p, nullptr) << "crash " << i;
    p->exit(3);
  }
  EXPECT_TRUE(messages_.waitFor(
      "sesión s1: el ayudante se ha cerrado demasiadas veces seguidas; no se vuelve a abrir", 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launcher_->count(), 7u);
  EXPECT_EQ(h.Count(), 0);
  EXPECT_TRUE(messages_.has("ayudante terminado: sesión s1, técnico Ana, código 3"));
}

TEST_F(HelpersTest, AfterTheEndNoticeTheExitWritesNoSecondEndAndIsNotRelaunched) {
  auto& h = table();
  ASSERT_TRUE(h.Launch("s1", "Ana", -1, kArgs));
  FakeProcess* p = launcher_->waitStarted(0);
  ASSERT_NE(p, nullptr);
  h.Ended("s1");
  h.Ended("s1");    // repeated: nothing more
  h.Ended("otra");  // unknown: nothing
  EXPECT_EQ(h.Count(), 0);
  EXPECT_TRUE(h.Techs(-1).empty());
  // The ended helper still receives commands while it shows the feedback box.
  EXPECT_EQ(h.Send("desconectar", {}, -1), 1);

  p->exit(0);
  ASSERT_TRUE(messages_.waitFor("ayudante terminado: sesión s1", 2s));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(launcher_->count(), 1u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);  // one start, one end
  auto recs = connLog_->RecentConnections(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Tech, "Ana");
  EXPECT_EQ(recs[0].WinUser, "EQUIPO\\ana");
  EXPECT_TRUE(recs[0].Console);
  EXPECT_TRUE(recs[0].End.has_value());
  std::lock_guard lock(droppedMu_);
  EXPECT_EQ(dropped_, std::vector<long>{1000});
}

TEST_F(HelpersTest, AnExplicitlyNamedSessionDoesNotFollowTheConsole) {
  auto& h = table();
  ASSERT_TRUE(h.Launch("s3", "Eva", 3, helperArgs("s3", "t", "Eva")));
  FakeProcess* p = launcher_->waitStarted(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->launch().session, 3u);
  sessions_.setConsole(2);
  EXPECT_FALSE(p->waitWritten("trasladar", 700ms));
  p->exit(1);
  ASSERT_TRUE(messages_.waitFor("ayudante terminado: sesión s3", 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launcher_->count(), 1u);
  // The connection log says it was not the console.
  auto recs = connLog_->RecentConnections(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].Console);
  EXPECT_EQ(recs[0].WinUser, "EQUIPO\\eva");
}

TEST_F(HelpersTest, SessionChoiceErrors) {
  auto& h = table();
  auto gone = h.Launch("s9", "Ana", 7, kArgs);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "la sesión de Windows 7 ya no existe en el equipo");
  sessions_.setConsole(std::nullopt);
  auto none = h.Launch("s9", "Ana", -1, kArgs);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoConsoleText);
  launcher_->setFailing(true);
  sessions_.setConsole(1);
  auto failed = h.Launch("s9", "Ana", -1, kArgs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "CreateProcessAsUser: fallo de prueba");
  EXPECT_EQ(launcher_->count(), 0u);
  EXPECT_EQ(h.Count(), 0);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(HelpersTest, SendTechsAndCountBySession) {
  auto& h = table(false);
  ASSERT_TRUE(h.Launch("a", "Zoe", 2, kArgs));
  ASSERT_TRUE(h.Launch("b", "Ana", 3, kArgs));
  ASSERT_TRUE(h.Launch("c", "Luis", 3, kArgs));
  FakeProcess* a = launcher_->waitStarted(0);
  FakeProcess* b = launcher_->waitStarted(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(h.Send("enviar", {"C:\\a b.txt"}, 2), 1);
  ASSERT_TRUE(a->waitWritten("enviar", 2s));  // written by the helper's own writer
  EXPECT_EQ(a->written().back(), "{\"cmd\":\"enviar\",\"paths\":[\"C:\\\\a b.txt\"]}\n");
  EXPECT_TRUE(b->written().empty());
  EXPECT_EQ(h.Send("desconectar", {}, 5), 0);
  EXPECT_EQ(h.Techs(-1), (std::vector<std::string>{"Ana", "Luis", "Zoe"}));
  EXPECT_EQ(h.Techs(3), (std::vector<std::string>{"Ana", "Luis"}));
  EXPECT_EQ(h.Count(), 3);
  // A helper that is gone is not counted as reached.
  a->exit(0);
  ASSERT_TRUE(messages_.waitFor("ayudante terminado: sesión a", 2s));
  EXPECT_EQ(h.Send("desconectar", {}, -1), 2);
}

TEST_F(HelpersTest, AReplacedHelperLeavingDoesNotRemoveItsSuccessor) {
  auto& h = table(false);
  ASSERT_TRUE(h.Launch("s1", "Ana", 2, kArgs));
  ASSERT_TRUE(h.Launch("s1", "Ana", 2, kArgs));
  launcher_->waitStarted(0)->exit(0);
  ASSERT_TRUE(messages_.waitFor("ayudante terminado", 2s));
  EXPECT_EQ(h.Count(), 1);
  EXPECT_EQ(h.Send("desconectar", {}, -1), 1);
}

TEST_F(HelpersTest, FrozenTableNeitherFollowsNorRelaunches) {
  auto& h = table();
  ASSERT_TRUE(h.Launch("s1", "Ana", -1, kArgs));
  FakeProcess* p = launcher_->waitStarted(0);
  h.Freeze();
  sessions_.setConsole(2);
  EXPECT_FALSE(p->waitWritten("trasladar", 600ms));
  p->exit(0);
  ASSERT_TRUE(messages_.waitFor("ayudante terminado", 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launcher_->count(), 1u);
}

TEST_F(HelpersTest, ALaunchUnderWayWhenTheTableFreezesKeepsNothing) {
  auto& h = table();
  // The service's stop comes while the process is being started.
  launcher_->onStart([&](FakeProcess&) { h.Freeze(); });
  auto st = h.Launch("s1", "Ana", -1, kArgs);
  ASSERT_FALSE(st);
  FakeProcess* p = launcher_->waitStarted(0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->killed());
  EXPECT_EQ(h.Count(), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(h.Send("desconectar", {}, -1), 0);
  // Nor does any later order start one.
  EXPECT_EQ(h.Launch("s2", "Ana", -1, kArgs).error().text(), st.error().text());
  EXPECT_EQ(launcher_->count(), 1u);
}

TEST_F(HelpersTest, AHelperStartedAgainShowsItsConnectionRunning) {
  auto& h = table();
  ASSERT_TRUE(h.Launch("s1", "Ana", -1, kArgs));
  sessions_.setConsole(2);
  FakeProcess* first = launcher_->waitStarted(0);
  ASSERT_TRUE(first->waitWritten("trasladar", 2s));
  first->exit(0);
  ASSERT_NE(launcher_->waitStarted(1), nullptr);
  ASSERT_TRUE(messages_.waitFor("el ayudante sigue en la sesión de Windows 2", 2s));
  auto recs = connLog_->RecentConnections(10);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].End.has_value());  // running, not ended before it started
  EXPECT_EQ(recs[0].WinUser, "EQUIPO\\luis");
  EXPECT_NE(ConnectionReport("PC", recs, std::chrono::system_clock::now()).find("en curso"), std::string::npos);
}

TEST(HelperCommandLine, QuotesEveryArgumentByTheWindowsRule) {
  auto line = helperCommandLine(R"(C:\Program Files\Tolvo Nirvel\tolvo-nirvel.exe)",
                                helperArgs("s 1", R"(a"b)", R"(Ana \ "La Jefa")"));
  EXPECT_EQ(line, R"("C:\Program Files\Tolvo Nirvel\tolvo-nirvel.exe" --ayudante "--sesion=s 1" )"
                  R"("--token=a\"b" "--tecnico=Ana \ \"La Jefa\"")");
  EXPECT_EQ(
      base::splitWindowsArgs(line),
      (std::vector<std::string>{R"(C:\Program Files\Tolvo Nirvel\tolvo-nirvel.exe)", "--ayudante",
                                "--sesion=s 1", R"(--token=a"b)", R"(--tecnico=Ana \ "La Jefa")"}));
}

TEST(HelperCommandLine, LinuxMovesTheTokenOutOfTheArguments) {
  auto plan = linuxHelperLaunch(helperArgs("s1", "secreto", "Ana"));
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--ayudante", "--sesion=s1", "--tecnico=Ana"}));
  EXPECT_EQ(plan.token, "secreto");
}

TEST(CommandStream, ReadsLinesUntilTheFirstBadOne) {
  std::string input = encodeCommand("enviar", {"/tmp/a", "/tmp/b"}) +
                      "\n\n{\"CMD\":\"reiniciar\"}\n" + "no es json\n" +
                      encodeCommand("desconectar", {}) + "\n";
  size_t at = 0;
  ReadSome read = [&](char* buf, size_t max) -> long {
    size_t n = std::min<size_t>({max, 5, input.size() - at});  // small pieces
    std::copy_n(input.data() + at, n, buf);
    at += n;
    return long(n);
  };
  std::vector<HelperCommand> got;
  ReadCommands(read, [&](HelperCommand c) {
    got.push_back(std::move(c));
    return true;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Cmd, "enviar");
  EXPECT_EQ(got[0].Paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(got[1].Cmd, "reiniciar");
  EXPECT_TRUE(got[1].Paths.empty());
  EXPECT_EQ(encodeCommand("trasladar", {}), "{\"cmd\":\"trasladar\"}");
}

}  // namespace
}  // namespace tolvo::nirvel
