#include "nirvel/safeboot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/config_io.h"
#include "nirvel/test_support.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

// The tools as a recording: every call is kept; a tool named in `failing` fails.
struct FakeTools {
  std::vector<std::string> calls;
  std::map<std::string, std::string> failing;  // "program first-argument" -> error text
  int allowCalls = 0;
  bool allowFails = false;

  SafeBoot safeBoot(const std::string& dir) {
    SafeBoot sb;
    sb.run = [this](std::string_view program, const std::vector<std::string>& args) {
      std::string line(program);
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      std::string key = std::string(program) + " " + (args.empty() ? "" : args[0]);
      if (auto it = failing.find(key); it != failing.end()) return base::Status(base::fail(it->second));
      return base::ok();
    };
    sb.bcdedit = "bcdedit.exe";
    sb.allowInSafeMode = [this]() -> base::Status {
      ++allowCalls;
      if (allowFails) return base::fail("acceso denegado");
      return base::ok();
    };
    sb.shutdown = "shutdown.exe";
    sb.shutdownArgs = windowsShutdownArgs();
    sb.marker = (fs::path(dir) / kSafeBootMarkerName).string();
    return sb;
  }
};

class SafeBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("safeboot-" + agent::detail::uniqueSuffix());
    fs::create_directories(dir_);
    sb_ = tools_.safeBoot(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  bool markerExists() const { return fs::exists(sb_.marker); }

  fs::path dir_;
  FakeTools tools_;
  SafeBoot sb_;
};

const std::string kShutdown =
    "shutdown.exe /r /f /t 5 /d p:0:0 /c Un técnico de Quesna está reiniciando este equipo.";
const std::string kSet = "bcdedit.exe /set {current} safeboot network";
const std::string kDelete = "bcdedit.exe /deletevalue {current} safeboot";

TEST_F(SafeBootTest, NormalRebootTouchesNoBootSettingNorMarker) {
  ASSERT_TRUE(Reboot(sb_, false));
  EXPECT_EQ(tools_.calls, std::vector<std::string>{kShutdown});
  EXPECT_EQ(tools_.allowCalls, 0);
  EXPECT_FALSE(markerExists());
}

TEST_F(SafeBootTest, SafeRebootPreparesThenRestartsAndTheNextStartCleansUp) {
  ASSERT_TRUE(Reboot(sb_, true));
  EXPECT_EQ(tools_.allowCalls, 1);
  EXPECT_EQ(tools_.calls, (std::vector<std::string>{kSet, kShutdown}));
  ASSERT_TRUE(markerExists());
  auto text = agent::detail::readWholeFile(sb_.marker);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSafeBootMarkerText);
  EXPECT_EQ(text->size(), 49u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(sb_.marker).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  tools_.calls.clear();
  ASSERT_TRUE(ClearSafeBoot(sb_));
  EXPECT_EQ(tools_.calls, std::vector<std::string>{kDelete});
  EXPECT_FALSE(markerExists());
  // The following start has nothing left to do.
  tools_.calls.clear();
  ASSERT_TRUE(ClearSafeBoot(sb_));
  EXPECT_TRUE(tools_.calls.empty());
}

TEST_F(SafeBootTest, FailedRestartUndoesTheSafeModeSetting) {
  tools_.failing["shutdown.exe /r"] = "shutdown.exe: código de salida 1190: ya hay un apagado";
  auto st = Reboot(sb_, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "shutdown.exe: código de salida 1190: ya hay un apagado");
  EXPECT_EQ(tools_.calls, (std::vector<std::string>{kSet, kShutdown, kDelete}));
  EXPECT_FALSE(markerExists());

  // A normal order whose restart fails has nothing to undo.
  tools_.calls.clear();
  ASSERT_FALSE(Reboot(sb_, false));
  EXPECT_EQ(tools_.calls, std::vector<std::string>{kShutdown});
}

TEST_F(SafeBootTest, PreparationFailuresScheduleNoRestart) {
  struct Case {
    const char* name;
    bool allowFails;
    bool setFails;
    const char* error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"clave", true, false, "no se puede preparar el modo seguro: acceso denegado", {}},
      {"bcdedit", false, true, "no se puede preparar el modo seguro: bcdedit.exe: código de salida 1",
       {kSet}},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.allowFails = c.allowFails;
    if (c.setFails) tools.failing["bcdedit.exe /set"] = "bcdedit.exe: código de salida 1";
    SafeBoot sb = tools.safeBoot(dir_.string());
    auto st = Reboot(sb, true);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_EQ(tools.calls, c.calls) << c.name;
    EXPECT_FALSE(markerExists()) << c.name;
  }
}

TEST_F(SafeBootTest, MarkerLeftBehindMakesEveryStartTryAgain) {
  // The undo after a failed restart fails as well: the marker stays for the next start.
  tools_.failing["shutdown.exe /r"] = "shutdown.exe: código de salida 1";
  tools_.failing["bcdedit.exe /deletevalue"] = "bcdedit.exe: código de salida 1";
  ASSERT_FALSE(Reboot(sb_, true));
  ASSERT_TRUE(markerExists());
  for (int start = 0; start < 3; ++start) {
    tools_.calls.clear();
    auto st = ClearSafeBoot(sb_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "bcdedit.exe: código de salida 1");
    EXPECT_EQ(tools_.calls, std::vector<std::string>{kDelete});
    EXPECT_TRUE(markerExists());
  }
  tools_.failing.erase("bcdedit.exe /deletevalue");
  ASSERT_TRUE(ClearSafeBoot(sb_));
  EXPECT_FALSE(markerExists());
}

TEST_F(SafeBootTest, StartWithoutMarkerNeverRunsTheBootTool) {
  ASSERT_TRUE(ClearSafeBoot(sb_));
  EXPECT_TRUE(tools_.calls.empty());
}

// The machine's own record, with its runner swapped for a recording one: on this system the
// restart goes through the system's tools, and a safe-mode order is refused before any tool.
TEST(SystemSafeBoot, UsesTheSystemTools) {
  SafeBoot sb = systemSafeBoot("datos");
  std::vector<std::string> programs;
  sb.run = [&](std::string_view program, const std::vector<std::string>&) {
    programs.emplace_back(program);
    return base::ok();
  };
  EXPECT_EQ(fs::path(sb.marker), fs::path("datos") / "modo-seguro.txt");
#ifdef _WIN32
  EXPECT_TRUE(sb.shutdown.ends_with("\\System32\\shutdown.exe")) << sb.shutdown;
  EXPECT_TRUE(sb.bcdedit.ends_with("\\System32\\bcdedit.exe")) << sb.bcdedit;
  EXPECT_EQ(sb.shutdownArgs, windowsShutdownArgs());
#else
  auto st = Reboot(sb, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "este sistema no tiene modo seguro: el equipo no se reinicia");
  EXPECT_TRUE(programs.empty());
  ASSERT_TRUE(Reboot(sb, false));
  EXPECT_EQ(programs, std::vector<std::string>{"systemd-run"});
  EXPECT_EQ(sb.shutdownArgs.back(), "reboot");
#endif
}

}  // namespace
}  // namespace tolvo::nirvel
