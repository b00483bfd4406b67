#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "nirvel/commands.h"
#include "nirvel/helpers.h"
#include "nirvel/helpers_linux.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;

// A launcher that starts helpers as the test's own account, whatever the display.
std::unique_ptr<Launcher> ownLauncher() {
  LinuxLaunchDeps deps;
  deps.account = [](uint32_t) -> base::Result<std::pair<Account, pid_t>> {
    auto me = accountOf(::geteuid());
    if (!me) return base::fail("sin cuenta");
    return std::pair{*me, pid_t(0)};
  };
  deps.pids = std::make_shared<HelperPids>();
  return makeLinuxLauncher(std::move(deps));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LinuxLauncher, TokenTravelsInTheEnvironmentNotTheCommandLine) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("lanzador-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto out = dir / "salida.txt";
  auto launcher = ownLauncher();
  // The script waits for one command line, then reports what it saw and exits with 3.
  std::string script = fmt::format(
      "IFS= read -r l; printf '%s|%s|%s|%s' \"$l\" \"$DISPLAY\" \"$TOLVO_TOKEN\" \"$*\" > {}; "
      "exit 3",
      out.string());
  auto proc = launcher->start(
      LaunchSpec{"/bin/sh", {"-c", script, "--ayudante", "--token=secreto", "--tecnico=Ana"}, 7});
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = **proc;
  std::string cmdline;
  for (int i = 0; i < 100 && cmdline.find("--tecnico") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);  // the child may still be in exec
    cmdline = slurp(fmt::format("/proc/{}/cmdline", p.pid()));
  }
  EXPECT_EQ(cmdline.find("secreto"), std::string::npos);
  EXPECT_NE(cmdline.find("--tecnico=Ana"), std::string::npos);

  ASSERT_TRUE(p.write(encodeCommand("desconectar", {}) + "\n"));
  auto code = p.wait({});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(slurp(out), "{\"cmd\":\"desconectar\"}|:7|secreto|--tecnico=Ana");
  // The helper is gone: writing fails instead of ending the service.
  EXPECT_FALSE(p.write("{\"cmd\":\"enviar\"}\n"));
  p.closeInput();
  std::filesystem::remove_all(dir);
}

TEST(LinuxLauncher, WaitingStopsWithTheToken) {
  auto launcher = ownLauncher();
  auto proc = launcher->start(LaunchSpec{"/bin/sh", {"-c", "read l"}, 0});
  ASSERT_TRUE(proc);
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE((*proc)->wait(stop.get_token()).has_value());
  (*proc)->closeInput();  // end of input: the shell's read ends
  EXPECT_EQ((*proc)->wait({}), 1);
}

TEST(LinuxLauncher, AHelperThatNeverReadsHoldsItsWriterOnlyUntilTheStop) {
  auto launcher = ownLauncher();
  auto proc = launcher->start(LaunchSpec{"/bin/sh", {"-c", "exec sleep 30"}, 0});
  ASSERT_TRUE(proc) << proc.error().text();
  auto& p = **proc;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto w = p.write(std::string(1 << 20, 'x'), stop.get_token());  // far more than a pipe holds
  EXPECT_FALSE(w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  p.kill();
  EXPECT_EQ(p.wait({}), 128 + SIGKILL);
  p.kill();  // already gone and reaped: nothing happens to anyone
  p.closeInput();
}

TEST(LinuxLauncher, AMissingProgramIsAnError) {
  auto launcher = ownLauncher();
  auto proc = launcher->start(LaunchSpec{"/no/existe", {}, 0});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().text().rfind("CreateProcessAsUser: ", 0), 0u);
}

// A support session's helper may be started again on another display (the console moved) but
// never on a new server that took the number of the display it served.
TEST(LinuxLauncher, ASessionNeverMovesToANewServerOnItsDisplay) {
  std::map<uint32_t, pid_t> servers = {{5, 100}};
  LinuxLaunchDeps deps;
  deps.account = [&](uint32_t display) -> base::Result<std::pair<Account, pid_t>> {
    auto me = accountOf(::geteuid());
    if (!me) return base::fail("sin cuenta");
    return std::pair{*me, servers[display]};
  };
  auto launcher = makeLinuxLauncher(std::move(deps));
  auto start = [&](const std::string& id, uint32_t display) {
    auto p = launcher->start(LaunchSpec{"/bin/true", {"--ayudante", "--sesion=" + id}, display});
    if (p) (*p)->wait({});
    return p ? std::string("ok") : p.error().text();
  };
  EXPECT_EQ(start("s1", 5), "ok");
  EXPECT_EQ(start("s1", 5), "ok") << "a crash on the same server";
  servers[5] = 200;  // the session's server went away; another took :5
  EXPECT_EQ(start("s1", 5),
            "CreateProcessAsUser: la pantalla :5 tiene otro servidor X desde que empezó la sesión s1");
  servers[6] = 300;
  EXPECT_EQ(start("s1", 6), "ok") << "the console moved to another display";
  EXPECT_EQ(start("s2", 5), "ok") << "a new session on the new server";
}

}  // namespace
}  // namespace tolvo::nirvel
