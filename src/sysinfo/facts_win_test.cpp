// The Windows pieces as Wine can show them: the hidden runner with its output, exit code and
// time limit, and the fast facts from Windows calls.
#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "sysinfo/powershell.h"
#include "sysinfo/run.h"
#include "sysinfo/sysinfo.h"

namespace tolvo::sysinfo {
namespace {

using namespace std::chrono_literals;

std::string cmdExe() {
  wchar_t dir[MAX_PATH] = {};
  ::GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring w = dir;
  std::string out(w.begin(), w.end());
  return out + "\\cmd.exe";
}

TEST(WinRunner, OutputExitCodeAndErrors) {
  auto run = systemRunner();
  auto r = run({.program = cmdExe(), .args = {"/c", "echo hola mundo"}, .limit = 20s});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "hola mundo\r\n");

  // Standard error only when asked for.
  r = run({.program = cmdExe(), .args = {"/c", "echo fuera 1>&2"}, .limit = 20s});
  EXPECT_EQ(r.output, "");
  r = run(
      {.program = cmdExe(), .args = {"/c", "echo fuera 1>&2"}, .limit = 20s, .withStderr = true});
  EXPECT_EQ(r.output, "fuera \r\n");

  r = run({.program = cmdExe(), .args = {"/c", "echo casi & exit 3"}, .limit = 20s});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "ha terminado con el código 3");
  EXPECT_EQ(r.output, "casi \r\n");

  r = run({.program = "C:\\no\\existe\\powershell.exe", .args = {}, .limit = 20s});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(
      r.status.error().text().starts_with("no se puede iniciar C:\\no\\existe\\powershell.exe"))
      << r.status.error().text();
}

TEST(WinRunner, EndsAProgramPastItsLimit) {
  auto run = systemRunner();
  const auto start = std::chrono::steady_clock::now();
  // A child that waits on input that never comes; the job takes it down with its parent.
  auto r = run({.program = cmdExe(), .args = {"/c", "echo empieza & more CON"}, .limit = 1500ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().text().starts_with("no ha terminado en")) << r.status.error().text();
  EXPECT_EQ(r.output, "empieza \r\n");
  EXPECT_LT(took, 10s);
}

TEST(WinWolSetup, WithoutARealPowerShellIsAnError) {
  // Wine's powershell.exe is a stand-in that prints nothing: that is an error, never an empty
  // success (a missing one is "PowerShell: " and the start error).
  auto r = wolSetupWith(systemRunner());
  if (r) GTEST_SKIP() << "hay PowerShell aquí: " << *r;
  EXPECT_TRUE(r.error().text() == "PowerShell no ha devuelto nada" ||
              r.error().text().starts_with("PowerShell: "))
      << r.error().text();
  // And the inventory's slow facts stay empty rather than wrong.
  const auto f = slowQueryWith(systemRunner());
  EXPECT_TRUE(f.cpu.empty() && f.disks.empty() && f.gpus.empty());
}

TEST(WinFacts, FastFactsFromWindows) {
  const auto id = identity();
  EXPECT_FALSE(id.host.empty());
  EXPECT_EQ(id.host.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  const auto vols = volumes();
  ASSERT_FALSE(vols.empty());
  EXPECT_EQ(vols[0].mount, "C:");
  EXPECT_GT(vols[0].total, 0u);
  EXPECT_LE(vols[0].free, vols[0].total);
  // Whatever interfaces Wine shows, a second sample gives figures only after 0.2 s.
  Sampler s;
  (void)s.Sample();
  for (const auto& n : s.Sample()) EXPECT_EQ(n.rx, 0u) << n.name;
}

}  // namespace
}  // namespace tolvo::sysinfo
