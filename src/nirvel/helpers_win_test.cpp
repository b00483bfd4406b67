#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "nirvel/command_line_win_test.h"
#include "nirvel/commands.h"
#include "nirvel/helpers.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

using testing::ownFlag;

// Started by the launcher: reads the command stream from standard input, writes what it got,
// and exits with 7.
TEST(WinLauncher, AHelperGetsItsCommandsOnStandardInput) {
  if (auto out = ownFlag(L"--stdin-probe="); !out.empty()) {
    std::ofstream file{fs::path(out)};
    std::stop_source never;
    ReadCommands(standardInput(never.get_token()), [&](HelperCommand c) {
      file << c.Cmd;
      for (auto& p : c.Paths) file << "|" << p;
      file << "\n";
      return true;
    });
    file.close();
    ExitProcess(7);
  }
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  fs::path exe(std::wstring(self, n));
  fs::path out = exe.parent_path() / L"entrada-ayudante.txt";
  std::error_code ec;
  fs::remove(out, ec);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  // An inheritable handle the service holds for something else: the pipe's write end.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE strayRead = nullptr, strayWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&strayRead, &strayWrite, &inheritable, 0));
  auto launcher = makeLauncher();
  auto proc = launcher->start(
      LaunchSpec{base::narrow(exe.wstring()),
                 {"--gtest_filter=WinLauncher.AHelperGetsItsCommandsOnStandardInput",
                  "--stdin-probe=" + base::narrow(out.wstring()), "--tecnico=Ana María"},
                 session});
  ASSERT_TRUE(proc) << proc.error().text();
  // The helper, still waiting for its commands, holds no copy of the stray write end: with
  // ours closed the pipe has no writer left.
  CloseHandle(strayWrite);
  DWORD avail = 0;
  EXPECT_FALSE(PeekNamedPipe(strayRead, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
  CloseHandle(strayRead);
  ASSERT_TRUE((*proc)->write(encodeCommand("enviar", {"C:\\a b.txt"}) + "\n"));
  ASSERT_TRUE((*proc)->write(encodeCommand("desconectar", {}) + "\n"));
  (*proc)->closeInput();
  auto code = (*proc)->wait({});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_GT((*proc)->pid(), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  EXPECT_EQ(text.str(), "enviar|C:\\a b.txt\ndesconectar\n");
  fs::remove(out, ec);
}

// Started by the launcher: never reads its standard input.
TEST(WinLauncher, AHelperThatNeverReadsHoldsItsWriterOnlyUntilTheStop) {
  if (ownFlag(L"--sordo").size() > 0) {
    Sleep(30000);
    ExitProcess(0);
  }
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  auto launcher = makeLauncher();
  auto proc = launcher->start(LaunchSpec{
      base::narrow(std::wstring(self, n)),
      {"--gtest_filter=WinLauncher.AHelperThatNeverReadsHoldsItsWriterOnlyUntilTheStop",
       "--sordo=1"},
      session});
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = **proc;
  std::stop_source stop;
  std::jthread stopper([&] {
    Sleep(300);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto w = p.write(std::string(1 << 20, 'x'), stop.get_token());  // far more than a pipe holds
  EXPECT_FALSE(w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  p.kill();
  EXPECT_EQ(p.wait({}), 1);
  p.closeInput();
}

}  // namespace
}  // namespace tolvo::nirvel
