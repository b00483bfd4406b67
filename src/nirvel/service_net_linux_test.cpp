// The service as it is put together for production, against the dev console, inside a network
// namespace of the test's own (a veth pair whose one end holds 10.9.0.1/24): the network facts
// reach the console and a Wake-on-LAN order puts packets on the wire. Nothing leaves the
// namespace.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "agent/devconsole_fixture.h"
#include "base/sync.h"
#include "netinfo/addr.h"
#include "netinfo/netinfo.h"
#include "netinfo/private_network_test.h"
#include "netinfo/udp.h"
#include "nirvel/machine_domain.h"
#include "nirvel/selfupdate.h"
#include "nirvel/service.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;
using netinfo::testing::inPrivateNetwork;
using netinfo::testing::macByIoctl;
using agent::testing::DevConsole;
using nlohmann::json;



// The production service with its data in `dir` and no local pipes (they would take the
// machine's real socket names).
std::string runServiceAgainst(DevConsole& console, const std::filesystem::path& dir,
                              const std::function<std::string(const std::string& id)>& checks) {
  json dev = console.addDevice({{"name", "PC-RED"}});
  const std::string id = dev["deviceId"];
  std::ofstream(dir / "config.json")
      << json{{"server", "127.0.0.1"},        {"ports", {console.httpsPort}},
              {"insecure", true},             {"deviceId", id},
              {"secret", dev["secret"]},      {"name", "PC-RED"}}
             .dump();
  ServiceSystem sys = realServiceSystem();
  sys.secureDataDir = [dir]() -> base::Result<std::string> { return dir.string(); };
  sys.configPath = (dir / "config.json").string();
  sys.configSleep = [](std::chrono::milliseconds) {};
  sys.connLog = std::make_shared<ConnectionLog>(dir / "conexiones.log");
  sys.serve = [](const ipc::PipeName&, const ipc::Handler&, std::stop_token st,
                 const ipc::MessageFn&) { base::Signal().wait(st); };
  // The update and safe-mode files in the test's folder, not the machine's; and no restart of
  // this machine whatever the console says.
  sys.markRunning = [dir](const std::string& v) { markRunning(dir.string(), v); };
  sys.updateFailure = [dir] { return TakeUpdateFailure(dir.string()); };
  sys.updateDir = [dir] { return (dir / "actualizacion").string(); };
  sys.cleanUpdates = [dir] { cleanUpdates((dir / "actualizacion").string()); };
  sys.clearSafeBoot = {};
  sys.reboot = {};
  agent::testing::LogCapture log;
  Service service("0.10.55", log.logger(), std::move(sys), agentChannelRunner());
  std::jthread run([&] { service.Execute([](ServiceState, bool) {}); });
  std::string failure = checks(id);
  service.control(Control::Stop);
  run.join();
  if (!failure.empty()) failure += "\n" + log.all();
  return failure;
}

TEST(ServiceNetworkTest, FactsReachTheConsoleAndWakeOnLanOrdersSendPackets) {
  inPrivateNetwork([]() -> std::string {
    // No public address lookup: nothing outside the namespace is asked.
    ::setenv("TOLVO_PUBLIC_STUN", "no", 1);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("service-net-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DevConsole console;
    auto on9 = netinfo::listenUdp("0.0.0.0", 9);
    if (!on9) return "no se pudo escuchar en el puerto 9: " + on9.error().text();
    const std::string mac = macByIoctl("v0");

    std::string failure = runServiceAgainst(console, dir, [&](const std::string& id) {
      if (!DevConsole::waitUntil([&] { return !console.sent(id, "agent-auth").empty(); }, 15s)) {
        return std::string("no llegó ningún agent-auth");
      }
      const json auth = console.sent(id, "agent-auth").front();
      if (auth["ips"] != json::array({"10.9.0.1"})) return "ips: " + auth["ips"].dump();
      if (!auth["nics"].is_array() || auth["nics"].size() != 1 ||
          auth["nics"][0]["mac"] != mac || auth["nics"][0]["ip"] != "10.9.0.1") {
        return "nics: " + auth["nics"].dump() + ", se esperaba " + mac;
      }
      if (auth["domain"] != MachineDomain()) return "domain: " + auth["domain"].dump();
      // The "welcome" leaves the running version for an updater that may be watching.
      const auto marker = dir / "en-marcha.txt";
      auto running = [&] {
        std::ifstream in(marker);
        std::string text;
        std::getline(in, text);
        return text;
      };
      if (!DevConsole::waitUntil([&] { return running() == "0.10.55"; }, 5s)) {
        return "en-marcha.txt: \"" + running() + "\"";
      }

      console.send(id, {{"type", "wol"},
                        {"id", "w1"},
                        {"targets", {{{"mac", "00:1a:2b:3c:4d:5e"}}}}});
      const auto want = netinfo::magicPacket("00:1a:2b:3c:4d:5e").value();
      std::array<std::uint8_t, 1500> buf{};
      netinfo::UdpPeer from;
      auto n = (*on9)->receiveFrom(buf, from, base::Clock::now() + 5s, {});
      if (!n) return "ningún paquete de encendido: " + n.error().text();
      if (std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n) != want) {
        return std::string("paquete distinto del esperado");
      }
      if (!DevConsole::waitUntil([&] { return !console.sent(id, "wol-status").empty(); }, 5s)) {
        return std::string("no llegó el wol-status");
      }
      const json status = console.sent(id, "wol-status").front();
      // Three rounds to 255.255.255.255 and 10.9.0.255 on ports 9 and 7.
      if (status["status"] != "ok" || status["sent"] != 12) return "wol-status: " + status.dump();
      return std::string();
    });
    std::filesystem::remove_all(dir);
    return failure;
  });
}

}  // namespace
}  // namespace tolvo::nirvel
