#include "agent/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <latch>

#include "agent/backoff_table_test.h"
#include "agent/channel_fixture.h"
#include "net/websocket.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::ChannelTest;
using testing::DevConsole;
using testing::json;
using testing::kRunningVersion;

TEST_F(ChannelTest, AuthCarriesIdentityAndFactsWithEmptyListsAsNull) {
  hooks.User = [] { return std::string("OFICINA\\ana"); };
  hooks.Domain = [] { return std::string("OFICINA"); };
  hooks.Sessions = [] {
    return std::vector<UserSession>{{2, "OFICINA\\ana", "Console", "active", true}};
  };
  opts.net.LocalIPv4 = [] { return std::vector<std::string>{"192.168.1.20"}; };
  start();
  ASSERT_TRUE(connected());
  auto auth = console->messages(id)[0];
  EXPECT_EQ(auth["type"], "agent-auth");
  EXPECT_EQ(auth["deviceId"], id);
  EXPECT_EQ(auth["secret"], dev["secret"]);
  EXPECT_EQ(auth["version"], kRunningVersion);
  EXPECT_EQ(auth["hostname"], "PC-01");
  EXPECT_EQ(auth["os"], "Windows 11 Pro");
  EXPECT_EQ(auth["user"], "OFICINA\\ana");
  EXPECT_EQ(auth["domain"], "OFICINA");
  EXPECT_EQ(auth["sessions"], json::parse(R"([{"id":2,"user":"OFICINA\\ana","station":"Console",
                                               "state":"active","console":true}])"));
  EXPECT_EQ(auth["ips"], json::parse(R"(["192.168.1.20"])"));
  EXPECT_TRUE(auth.contains("nics") && auth["nics"].is_null());
  EXPECT_TRUE(logs.has("conectado con el servidor"));
  EXPECT_TRUE(logs.has("nombre=PC-Recepción"));
}

TEST_F(ChannelTest, InvalidUtf8FromTheHostIsSentReplacedNotThrown) {
  hooks.User = [] { return std::string("OFICINA\\\xff\xfe"); };
  start();
  ASSERT_TRUE(connected());
  EXPECT_EQ(console->messages(id)[0]["user"], "OFICINA\\\uFFFD\uFFFD");
}

TEST_F(ChannelTest, WelcomeStoresANewUninstallPasswordAndNeverClearsIt) {
  start();
  ASSERT_TRUE(connected());
  const std::string pw = "pbkdf2-sha256$600000$c2FsdA$aGFzaA";
  console->send(id, {{"type", "welcome"}, {"name", "x"}, {"uninstallPw", pw}});
  ASSERT_TRUE(
      DevConsole::waitUntil([&] { return logs.has("contraseña de desinstalación actualizada"); }));
  console->send(id, {{"type", "welcome"}, {"name", "x"}, {"uninstallPw", ""}});
  console->send(id, {{"type", "welcome"}, {"name", "x"}, {"uninstallPw", pw}});  // unchanged
  ASSERT_TRUE(DevConsole::waitUntil([&] { return logs.count("conectado con el servidor") >= 4; }));
  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.saves.size(), 1u);
  EXPECT_EQ(calls.saves[0].UninstallPw, pw);
  EXPECT_EQ(shared->snapshot().UninstallPw, pw);
}

TEST_F(ChannelTest, FailedPasswordSaveIsLoggedAndKeptInMemory) {
  failSave = true;
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "welcome"}, {"uninstallPw", "pbkdf2-sha256$1$a$b"}});
  ASSERT_TRUE(DevConsole::waitUntil(
      [&] { return logs.has("no se ha podido guardar la contraseña de desinstalación"); }));
  EXPECT_TRUE(logs.has("disco lleno"));
  EXPECT_EQ(shared->snapshot().UninstallPw, "pbkdf2-sha256$1$a$b");
}

TEST_F(ChannelTest, WelcomeReportsTheLastFailedUpdate) {
  hooks.UpdateFailure = [] { return std::pair<std::string, std::string>("0.10.56", "no arranca"); };
  start();
  ASSERT_TRUE(waitSent("update-status"));
  auto m = sent("update-status")[0];
  EXPECT_EQ(m["status"], "error");
  EXPECT_EQ(m["error"], "no arranca");
  EXPECT_TRUE(logs.has("la última actualización falló"));
}

TEST_F(ChannelTest, ConnectPassesTheWindowsSessionOrMinusOne) {
  start();
  ASSERT_TRUE(connected());
  console->send(id,
                {{"type", "connect"}, {"sessionId", "s1"}, {"token", "t1"}, {"techName", "Luis"}});
  console->send(id, {{"TYPE", "connect"}, {"SESSIONID", "s2"}, {"token", "t2"}, {"winSession", 3}});
  console->send(id, {{"type", "connect"}, {"sessionId", "falla"}, {"winSession", nullptr}});
  ASSERT_TRUE(waitSent("connect-error"));
  auto err = sent("connect-error")[0];
  EXPECT_EQ(err["sessionId"], "falla");
  EXPECT_EQ(err["error"], "no hay nadie conectado");
  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.connects.size(), 3u);
  std::sort(calls.connects.begin(), calls.connects.end());
  EXPECT_EQ(calls.connects[0], std::make_tuple("falla", "", "", -1));
  EXPECT_EQ(calls.connects[1], std::make_tuple("s1", "t1", "Luis", -1));
  EXPECT_EQ(calls.connects[2], std::make_tuple("s2", "t2", "", 3));
  EXPECT_TRUE(logs.has("no se pudo abrir la sesión"));
}

TEST_F(ChannelTest, OrdersWithoutHooksReportTheirErrors) {
  hooks.Connect = nullptr;
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "connect"}, {"sessionId", "s1"}});
  console->send(id, {{"type", "reboot"}, {"sessionId", "s9"}, {"safe", true}});
  console->send(id, {{"type", "wol-setup"}, {"id", "w1"}});
  console->callRaw("POST", "/devices/" + id + "/send", "esto no es JSON");
  console->send(id, {{"type", "reboot"}, {"safe", "sí"}});  // wrong shape: dropped
  console->send(id, {{"type", "desconocido"}});
  ASSERT_TRUE(waitSent("reboot-status") && waitSent("wol-setup-status"));
  auto r = sent("reboot-status");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (json{{"type", "reboot-status"},
                        {"sessionId", "s9"},
                        {"status", "error"},
                        {"error", "este equipo no admite reiniciar desde la consola"}}));
  EXPECT_EQ(sent("wol-setup-status")[0],
            (json{{"type", "wol-setup-status"},
                  {"id", "w1"},
                  {"status", "error"},
                  {"error", "este equipo no sabe prepararse para Wake-on-LAN"}}));
  EXPECT_TRUE(logs.has("modoSeguro=true"));
  EXPECT_TRUE(sent("connect-error").empty());
  EXPECT_EQ(console->device(id)["connections"], 1) << "bad frames do not end the connection";
}

TEST_F(ChannelTest, RebootAndWolSetupSucceed) {
  std::atomic<bool> safe{false};
  hooks.Reboot = [&](bool s) -> base::Status {
    safe = s;
    return base::ok();
  };
  hooks.WolSetup = []() -> base::Result<std::string> { return std::string("2 tarjetas"); };
  opts.net.SendMagic = [](const std::vector<WolTarget>& t) -> base::Result<int> {
    return static_cast<int>(t.size()) * 12;
  };
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "reboot"}, {"sessionId", "s9"}, {"safe", true}});
  console->send(id, {{"type", "wol-setup"}, {"id", "w1"}});
  console->send(id, {{"type", "wol"}, {"id", "w2"}, {"targets", {{{"mac", "aa-bb-cc-dd-ee-ff"}}}}});
  ASSERT_TRUE(waitSent("reboot-status") && waitSent("wol-setup-status") && waitSent("wol-status"));
  EXPECT_EQ(sent("reboot-status")[0]["status"], "ok");
  EXPECT_FALSE(sent("reboot-status")[0].contains("error"));
  EXPECT_TRUE(safe);
  EXPECT_EQ(sent("wol-setup-status")[0]["detail"], "2 tarjetas");
  EXPECT_EQ(sent("wol-status")[0],
            (json{{"type", "wol-status"}, {"id", "w2"}, {"status", "ok"}, {"sent", 12}}));
  EXPECT_TRUE(logs.has("equipos=1 paquetes=12"));
}

TEST_F(ChannelTest, RejectedDeviceReconnectsAndIsNotRevoked) {
  start();
  ASSERT_TRUE(connected());
  console->call("POST", "/devices/" + id + "/close",
                {{"code", 4001}, {"reason", "equipo no autorizado"}});
  ASSERT_TRUE(connected(2));
  EXPECT_TRUE(logs.has("el servidor rechaza este equipo (¿se ha dado de baja?)")) << logs.all();
  EXPECT_TRUE(logs.has("conexión con el servidor perdida"));
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.revoked, 0);
  EXPECT_FALSE(finished);
  EXPECT_EQ(calls.online, (std::vector<bool>{true, false, true}));
}

TEST_F(ChannelTest, RevokedCallsRevokedOnceAndRunReturns) {
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "revoked"}});
  ASSERT_TRUE(DevConsole::waitUntil([&] { return finished.load(); }));
  EXPECT_TRUE(logs.has("el equipo se ha dado de baja desde la consola"));
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.revoked, 1);
  EXPECT_EQ(calls.online.back(), false);
  EXPECT_EQ(console->device(id)["connections"], 1);
}

TEST_F(ChannelTest, OversizedMessageEndsTheConnectionAndReconnects) {
  start();
  ASSERT_TRUE(connected());
  json big = {{"type", "connect"}, {"sessionId", std::string(70000, 'x')}};
  console->send(id, big);
  ASSERT_TRUE(connected(2));
  std::lock_guard lock(calls.mu);
  EXPECT_TRUE(calls.connects.empty());
}

TEST_F(ChannelTest, DeadKeepAliveReconnects) {
  if (!net::WebSocket::kPingWaitsForPong) {
    GTEST_SKIP() << "this network stack cannot send a ping of its own";
  }
  opts.pingEvery = 150ms;
  opts.pongLimit = 150ms;
  start();
  ASSERT_TRUE(connected());
  console->call("POST", "/pings", {{"answer", false}});
  ASSERT_TRUE(DevConsole::waitUntil(
      [&] { return logs.has("el servidor no responde al ping: se reconecta"); }));
  console->call("POST", "/pings", {{"answer", true}});
  ASSERT_TRUE(connected(2));
}

TEST_F(ChannelTest, StatusIsSentOnlyOnChangeAndAnEmptyPublicAddressIsNoChange) {
  std::mutex mu;
  std::string user = "ana";
  std::deque<std::string> publicIps = {"", "203.0.113.7", "203.0.113.7", "", "", ""};
  hooks.User = [&] {
    std::lock_guard lock(mu);
    return user;
  };
  opts.net.PublicIP = [&](std::stop_token) {
    std::lock_guard lock(mu);
    if (publicIps.empty()) return std::string();
    auto ip = publicIps.front();
    publicIps.pop_front();
    return ip;
  };
  start();
  ASSERT_TRUE(waitSent("status"));
  ASSERT_TRUE(DevConsole::waitUntil([&] {
    std::lock_guard lock(mu);
    return publicIps.empty();
  }));
  std::this_thread::sleep_for(250ms);
  auto st = sent("status");
  ASSERT_EQ(st.size(), 1u) << json(st).dump();
  EXPECT_EQ(st[0]["publicIp"], "203.0.113.7");
  EXPECT_EQ(st[0]["user"], "ana");
  for (const char* m : {"sessions", "ips", "domain", "nics"}) EXPECT_TRUE(st[0].contains(m));
  {
    std::lock_guard lock(mu);
    user = "OFICINA\\luis";
  }
  ASSERT_TRUE(waitSent("status", 2));
  st = sent("status");
  EXPECT_EQ(st[1]["user"], "OFICINA\\luis");
  EXPECT_EQ(st[1]["publicIp"], "");
}

TEST_F(ChannelTest, ServerInOtherCapitalisationOrWithoutSaveDoesNotSwitch) {
  shared->config.Server = "localhost";
  start();
  ASSERT_TRUE(connected());
  console->call("DELETE", "/requests");
  console->send(id, {{"type", "welcome"}, {"server", "LOCALHOST"}});
  console->send(id, {{"type", "welcome"}, {"server", ""}});
  ASSERT_TRUE(DevConsole::waitUntil([&] { return logs.count("conectado con el servidor") >= 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(console->call("GET", "/requests?path=/health").empty());
  EXPECT_EQ(shared->snapshot().Server, "localhost");
}

// One whole life of the channel: enrolled device connects, is welcomed, carries out orders,
// reports status and is revoked.
TEST_F(ChannelTest, FullCycleFromWelcomeToRevocation) {
  hooks.Reboot = [](bool) { return base::ok(); };
  hooks.User = [] { return std::string("OFICINA\\ana"); };
  opts.net.PublicIP = [](std::stop_token) { return std::string("203.0.113.9"); };
  start();
  ASSERT_TRUE(connected());
  console->send(
      id, {{"type", "welcome"}, {"name", "PC-Recepción"}, {"uninstallPw", "pbkdf2-sha256$1$s$h"}});
  console->send(id,
                {{"type", "connect"}, {"sessionId", "s1"}, {"token", "t"}, {"techName", "Luis"}});
  console->send(id, {{"type", "reboot"}, {"sessionId", "s1"}});
  ASSERT_TRUE(waitSent("status") && waitSent("reboot-status"));
  EXPECT_EQ(sent("status")[0]["publicIp"], "203.0.113.9");
  console->send(id, {{"type", "revoked"}});
  ASSERT_TRUE(DevConsole::waitUntil([&] { return finished.load(); }));
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.connects.size(), 1u);
  EXPECT_EQ(calls.saves.size(), 1u);
  EXPECT_EQ(calls.revoked, 1);
  EXPECT_EQ(calls.online, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(console->device(id)["connected"].get<bool>());
}

// A second console on another loopback address and the same port (the switch keeps the port
// list), with the first one's certificate.
std::unique_ptr<DevConsole> secondConsole(DevConsole& first) {
  testing::DevConsoleOptions o;
  o.host = "127.0.0.2";
  o.port = first.httpsPort;
  o.certIn = first.certPath();
  o.keyIn = first.keyPath();
  return std::make_unique<DevConsole>(o);
}

TEST_F(ChannelTest, ServerSwitchMovesTheConfigurationAndRedials) {
  auto other = secondConsole(*console);
  other->addDevice({{"deviceId", id}, {"secret", dev["secret"]}, {"name", "PC-Recepción"}});
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "welcome"}, {"server", "127.0.0.2"}});
  ASSERT_TRUE(connected(1, other.get(), 2));
  EXPECT_TRUE(logs.has("\"servidor cambiado\" antes=127.0.0.1 ahora=127.0.0.2")) << logs.all();
  EXPECT_EQ(shared->snapshot().Server, "127.0.0.2");
  {
    std::lock_guard lock(calls.mu);
    ASSERT_EQ(calls.saves.size(), 1u);
    EXPECT_EQ(calls.saves[0].Server, "127.0.0.2");
  }
  auto closes = console->device(id)["closes"];
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (json{{"code", 1000}, {"reason", "cambio de servidor"}}));
  EXPECT_EQ(other->call("GET", "/requests?path=/health").size(), 1u);
}

TEST_F(ChannelTest, FailedSaveKeepsTheOldServer) {
  auto other = secondConsole(*console);
  failSave = true;
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "welcome"}, {"server", "127.0.0.2"}});
  ASSERT_TRUE(
      DevConsole::waitUntil([&] { return logs.has("no se pudo guardar el nuevo servidor"); }));
  EXPECT_EQ(shared->snapshot().Server, "127.0.0.1");
  EXPECT_TRUE(console->device(id)["connected"].get<bool>());
  EXPECT_EQ(console->device(id)["connections"], 1);
}

TEST_F(ChannelTest, ServerAnswering503IsNotSwitchedTo) {
  auto other = secondConsole(*console);
  other->call("POST", "/health", {{"status", 503}});
  start();
  ASSERT_TRUE(connected());
  console->send(id, {{"type", "welcome"}, {"server", "127.0.0.2"}});
  ASSERT_TRUE(DevConsole::waitUntil(
      [&] { return logs.has("el nuevo servidor aún no responde: se sigue con el actual"); }));
  EXPECT_TRUE(logs.has("nuevo=127.0.0.2 actual=127.0.0.1"));
  EXPECT_EQ(shared->snapshot().Server, "127.0.0.1");
  EXPECT_EQ(console->device(id)["connections"], 1);
  EXPECT_EQ(other->call("GET", "/requests?path=/health").size(), 1u);
  std::lock_guard lock(calls.mu);
  EXPECT_TRUE(calls.saves.empty());
}

// The connection loop against a port with nothing listening: every session fails at once, the
// clock and the random source are fake, and the waits are recorded instead of slept.
struct LoopRun {
  std::vector<Nanos> delays;
  std::vector<std::pair<int, int>> draws;
  testing::LogCapture logs;
  int offline = 0;
};

void runFailingLoop(LoopRun& r, int sessions, const std::function<int(int, int)>& random,
                    int longSession) {
  auto cfg = std::make_shared<SharedConfig>();
  cfg->config.Server = "127.0.0.1";
  cfg->config.Ports = {testing::unusedPort()};
  cfg->config.DeviceID = "d";
  cfg->config.Secret = "s";
  RunOptions o;
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  auto step = std::make_shared<Nanos>(std::chrono::seconds(1));
  // Two readings per session (start and end): the session lasts `step`.
  o.now = [t, step] { return *t += *step; };
  o.random = [&r, random](int lo, int hi) {
    r.draws.emplace_back(lo, hi);
    return random(lo, hi);
  };
  o.retryWait = [&r, step, sessions, longSession](std::stop_token, Nanos d) {
    r.delays.push_back(d);
    *step = int(r.delays.size()) + 1 == longSession ? std::chrono::seconds(61)
                                                    : std::chrono::seconds(1);
    return int(r.delays.size()) < sessions;
  };
  Hooks h;
  h.Online = [&r](bool on) { r.offline += !on; };
  Run(std::stop_token{}, cfg, kRunningVersion, r.logs.logger(), h, o);
}

TEST(ChannelLoopTest, DelaysFollowTheTableAndALongSessionResetsThem) {
  LoopRun r;
  // Sessions 1-14 short, then session 15 lasts 61 s, then two more short ones.
  runFailingLoop(
      r, 17, [](int, int) { return 100; }, 15);
  // After the long 15th session the table starts again.
  std::vector<Nanos> want = testing::shortSessionDelays();
  want.insert(want.end(), 3, std::chrono::seconds(1));
  EXPECT_EQ(r.delays, want);
  for (auto [lo, hi] : r.draws) EXPECT_EQ(std::make_pair(lo, hi), std::make_pair(60, 140));
  EXPECT_EQ(r.offline, 17) << "Online(false) after every session";
  EXPECT_EQ(r.logs.count("conexión con el servidor perdida"), 17);
}

TEST(ChannelLoopTest, JitterStaysWithinSixtyToOneHundredFortyPercent) {
  LoopRun r;
  runFailingLoop(r, 14, defaultRandom(), 0);
  ASSERT_EQ(r.delays.size(), 14u);
  for (int i = 0; i < 14; ++i) {
    const auto base = baseDelay(i + 1);
    EXPECT_GE(r.delays[i], base * 60 / 100) << i;
    EXPECT_LE(r.delays[i], base * 140 / 100) << i;
  }
}

}  // namespace
}  // namespace tolvo::agent
