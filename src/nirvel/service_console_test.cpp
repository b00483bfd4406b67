// The service with its real agent channel against the dev console: it comes on line with the
// identity of its configuration, takes an order, and its stop ends the channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "agent/devconsole_fixture.h"
#include "nirvel/fake_launcher.h"
#include "nirvel/service.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
using agent::testing::DevConsole;
using agent::testing::json;

TEST(ServiceConsoleTest, RealAgentChannelComesOnLineTakesOrdersAndStopsWithTheService) {
  DevConsole console;
  auto dev = console.addDevice({{"name", "PC-RECEPCION"}});
  const std::string id = dev["deviceId"];
  const auto dir = std::filesystem::temp_directory_path() /
                   ("service-console-" + std::to_string(agent::testing::processId()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json")
      << json{{"server", "127.0.0.1"}, {"ports", {console.httpsPort}}, {"insecure", true},
              {"deviceId", id},        {"secret", dev["secret"]},      {"name", "PC-RECEPCION"}}
             .dump();

  agent::testing::LogCapture log;
  testing::FakeSessions sessions;
  sessions.sessions = {testing::userSession(1, "EQUIPO\\ana", true)};
  auto launcher = std::make_shared<testing::FakeLauncher>();
  ServiceSystem s;
  s.secureDataDir = [&]() -> base::Result<std::string> { return dir.string(); };
  s.configPath = (dir / "config.json").string();
  s.exePath = "tolvo-nirvel";
  s.sessions = [&] { return sessions.view().sessions(); };
  s.consoleUser = [] { return std::string("EQUIPO\\ana"); };
  s.launcher = launcher;
  s.sessionView = sessions.view();
  s.connLog = std::make_shared<ConnectionLog>(dir / "conexiones.log");
  s.serve = [](const ipc::PipeName&, const ipc::Handler&, std::stop_token st,
               const ipc::MessageFn&) {
    base::Signal never;
    never.wait(st);
  };
  Service service("0.10.55", log.logger(), std::move(s), agentChannelRunner());
  auto running = std::async(std::launch::async, [&] { return service.Execute([](auto, bool) {}); });

  ASSERT_TRUE(DevConsole::waitUntil([&] {
    return console.device(id)["connected"].get<bool>() && service.online();
  })) << log.all();
  auto auth = console.sent(id, "agent-auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["version"], "0.10.55");
  // An order the service cannot carry out here is answered, not dropped.
  console.send(id, {{"type", "wol-setup"}, {"id", "w1"}});
  ASSERT_TRUE(DevConsole::waitUntil([&] { return !console.sent(id, "wol-setup-status").empty(); }))
      << log.all();
  EXPECT_EQ(console.sent(id, "wol-setup-status")[0]["status"], "error");

  service.control(Control::Stop);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(DevConsole::waitUntil([&] { return !console.device(id)["connected"].get<bool>(); }));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tolvo::nirvel
