#include <windows.h>
// windows.h first
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "winshell/read_link_win_test.h"
#include "winshell/winshell.h"

namespace tolvo::winshell {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::filesystem::path systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n));
}

std::filesystem::path testDir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() /
             base::wide(std::string("tolvo-winshell-") + std::to_string(GetCurrentProcessId()) +
                        "-" + std::string(name));
  std::filesystem::remove_all(dir);
  return dir;
}

using testing::readLink;

TEST(WinShell, ShortcutWithApostrophesInItsFolderAndTexts) {
  auto dir = testDir("lnk");
  // A folder that does not exist yet, with an apostrophe and an accent in its name.
  auto folder = dir / L"Men\u00fa d'Ana" / L"SendTo";
  auto link = folder / L"Tolvo (t\u00e9cnico de Quesna).lnk";
  auto target = systemDir() / L"notepad.exe";
  Shortcut s{link, target, "--enviar 'x'", systemDir(),
             "Enviar al técnico de Quesna d'Ana conectado a este equipo"};
  ASSERT_TRUE(CreateShortcut(s)) << "first write";
  ASSERT_TRUE(CreateShortcut(s)) << "a second write replaces the first";
  ASSERT_TRUE(std::filesystem::exists(link));
  EXPECT_FALSE(std::filesystem::exists(link.wstring() + L".tmp"));
  auto f = readLink(link);
  EXPECT_TRUE(std::filesystem::equivalent(f.path, target)) << base::narrow(f.path);
  EXPECT_EQ(base::narrow(f.arguments), "--enviar 'x'");
  EXPECT_EQ(base::narrow(f.description),
            "Enviar al técnico de Quesna d'Ana conectado a este equipo");
  EXPECT_TRUE(std::filesystem::equivalent(f.workingDir, systemDir()));
  EXPECT_TRUE(std::filesystem::equivalent(f.iconFile, target));
  EXPECT_EQ(f.iconIndex, 0);
  std::filesystem::remove_all(dir);
}

TEST(WinShell, ShortcutFolderThatCannotBeMadeIsAnError) {
  auto dir = testDir("lnk-file");
  std::filesystem::create_directories(dir);
  // A file where the folder should be.
  {
    auto h =
        CreateFileW((dir / L"ocupado").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
  }
  auto st = CreateShortcut({dir / L"ocupado" / L"x.lnk", systemDir() / L"notepad.exe", "", {}, ""});
  EXPECT_FALSE(st);
  std::filesystem::remove_all(dir);
}

TEST(WinShell, HiddenFailureNamesTheProgramAndEndsWithItsOutput) {
  auto cmd = systemDir() / L"cmd.exe";
  auto st = Hidden(base::narrow(cmd.wstring()), {"/c", "echo  algo fue mal 1>&2 & exit 2"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("cmd.exe: código de salida 2: "));
  EXPECT_THAT(st.error().text(), EndsWith("algo fue mal"));

  EXPECT_TRUE(Hidden("cmd.exe", {"/c", "echo bien"}));
  auto missing = Hidden("C:\\no\\existe.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("existe.exe: "));

  auto run = runHidden("cmd.exe", {"/c", "echo uno& echo dos 1>&2& exit 5"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 5u);
  EXPECT_EQ(run->output, "uno\r\ndos \r\n");  // cmd keeps the space before the redirection
}

TEST(WinShell, HiddenCmdHandsTheCommandToTheInterpreterAsWritten) {
  auto dir = testDir("cmd");
  auto spaced = dir / L"con espacio";
  std::filesystem::create_directories(spaced);
  // Quotes inside the command stay as the interpreter expects them: /S takes only the outer pair.
  auto c = HiddenCmd("if exist \"" + base::narrow(spaced.wstring()) +
                     "\" (echo si& exit 4) else (exit 9)");
  EXPECT_EQ(c.program.filename(), L"cmd.exe");
  EXPECT_TRUE(std::filesystem::equivalent(c.program, systemDir() / L"cmd.exe"));
  auto run = c.Run();
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exitCode, 4u);
  EXPECT_EQ(base::trimSpace(run->output), "si");
  std::filesystem::remove_all(dir);
}

TEST(WinShell, KnownFoldersExist) {
  for (const auto& dir : {SendToDir(), DesktopDir()}) {
    EXPECT_TRUE(dir.is_absolute()) << dir.string();
  }
  EXPECT_EQ(SendToDir().filename(), L"SendTo");
}

TEST(WinShell, RunAsAdminGivesTheExitCodeOrTheTimeLimit) {
  auto cmd = systemDir() / L"cmd.exe";
  // The arguments arrive as given: quoting by the command-line rules.
  auto code = RunAsAdminFrom(nullptr, cmd, {"/c", "exit 7"}, kInfinite);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7u);

  auto slow = RunAsAdminFrom(nullptr, systemDir() / L"ping.exe", {"-n", "3", "127.0.0.1"}, 200);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "no ha terminado a tiempo");

  auto missing = RunAsAdminFrom(nullptr, "C:\\no\\existe.exe", {}, kInfinite);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().code().value(), 0);
}

}  // namespace
}  // namespace tolvo::winshell
