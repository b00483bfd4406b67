#include "agent/enroll.h"

#include <gtest/gtest.h>

#include "agent/devconsole_fixture.h"

namespace tolvo::agent {
namespace {

using testing::DevConsole;
using testing::json;
using testing::unusedPort;

TEST(EnrollRequestTest, EveryMemberButAnEmptyDeployKeyIsSent) {
  EnrollRequest r;
  r.Name = "Recepción";
  json j = json::parse(encodeEnrollRequest(r));
  for (const char* m :
       {"email", "password", "code", "name", "hostname", "os", "version", "shared"}) {
    EXPECT_TRUE(j.contains(m)) << m;
  }
  EXPECT_FALSE(j.contains("deployKey"));
  EXPECT_EQ(j["name"], "Recepción");
  r.DeployKey = "clave";
  EXPECT_EQ(json::parse(encodeEnrollRequest(r))["deployKey"], "clave");
}

class EnrollTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    console = new DevConsole(testing::withSettings({
        {"accounts", {{{"email", "tec@example.com"}, {"password", "secreta"}, {"code", "123456"}}}},
        {"deployKeys", {"clave-despliegue"}},
    }));
  }
  static void TearDownTestSuite() {
    delete console;
    console = nullptr;
  }
  void SetUp() override {
    console->call("DELETE", "/overrides");
    console->call("DELETE", "/requests");
    opts.caFile = testing::consoleTrust(*console);
    opts.insecure = opts.caFile.empty();
  }

  base::Result<Config> enroll(const EnrollRequest& r, std::vector<int> ports = {}) {
    if (ports.empty()) ports = {console->httpsPort};
    return Enroll("127.0.0.1", ports, r, opts);
  }

  static EnrollRequest interactive() {
    EnrollRequest r;
    r.Email = "tec@example.com";
    r.Password = "secreta";
    r.Code = "123456";
    r.Name = "Recepción";
    r.Hostname = "PC-01";
    r.OS = "Windows 11 Pro";
    r.Version = "0.10.55";
    r.Shared = true;
    return r;
  }

  static DevConsole* console;
  LinkOptions opts;
};
DevConsole* EnrollTest::console = nullptr;

TEST_F(EnrollTest, SuccessGivesTheNewIdentityAndUnenrolForgetsIt) {
  auto cfg = enroll(interactive(), {unusedPort(), console->httpsPort});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "127.0.0.1");
  EXPECT_EQ(cfg->Ports.size(), 2u);
  EXPECT_EQ(cfg->Insecure, opts.insecure);  // kept as the enrolment was made
  EXPECT_EQ(cfg->Name, "Recepción");
  EXPECT_FALSE(cfg->DeviceID.empty());
  EXPECT_FALSE(cfg->Secret.empty());
  EXPECT_TRUE(cfg->UninstallPw.empty());
  auto dev = console->device(cfg->DeviceID);
  EXPECT_TRUE(dev["shared"].get<bool>());
  auto reqs = console->call("GET", "/requests?path=/api/v1/agent/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");

  EXPECT_TRUE(Unenroll(*cfg, opts));
  int status = 0;
  console->call("GET", "/devices/" + cfg->DeviceID, nullptr, &status);
  EXPECT_EQ(status, 404);
}

TEST_F(EnrollTest, RefusalOnSecondPortGivesTheServerTextNotNetError) {
  EnrollRequest r = interactive();
  r.Password = "mala";
  auto cfg = enroll(r, {unusedPort(), console->httpsPort});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "correo o contraseña incorrectos");
  EXPECT_FALSE(cfg.error().is(NetError));
}

TEST_F(EnrollTest, RefusalStopsAtTheFirstAnswer) {
  EnrollRequest r;
  r.DeployKey = "otra";
  auto cfg = enroll(r, {console->httpsPort, console->httpsPort});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "clave de despliegue no válida");
  EXPECT_EQ(console->call("GET", "/requests").size(), 1u);
}

TEST_F(EnrollTest, AnswersOtherThan201AreRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"deviceId":"d","secret":"s","error":"ya existe"})", "ya existe"},
      {200, "", "200 OK"},
      {409, "esto no es JSON", "409 Conflict"},
      {500, R"({"ERROR":"fallo interno"})", "fallo interno"},
  };
  for (const auto& c : cases) {
    console->call(
        "POST", "/overrides",
        {{"path", "/api/v1/agent/enroll"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto cfg = enroll(interactive());
    ASSERT_FALSE(cfg) << c.status;
    EXPECT_EQ(cfg.error().text(), c.want);
    EXPECT_FALSE(cfg.error().is(NetError));
  }
}

TEST_F(EnrollTest, Created201WithEmptyBodyIsSuccessWithEmptyIdentity) {
  console->call("POST", "/overrides",
                {{"path", "/api/v1/agent/enroll"}, {"status", 201}, {"body", ""}, {"times", 1}});
  auto cfg = enroll(interactive());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->DeviceID, "");
  EXPECT_EQ(cfg->Secret, "");
  EXPECT_EQ(cfg->Name, "");
}

TEST_F(EnrollTest, UnreachableOnEveryPortIsNetError) {
  auto cfg = enroll(interactive(), {unusedPort(), unusedPort()});
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().is(NetError));
  EXPECT_TRUE(cfg.error().text().starts_with("no se puede conectar con 127.0.0.1: "))
      << cfg.error().text();
}

TEST_F(EnrollTest, UntrustedCertificateIsANetworkFailureUnlessInsecure) {
  opts.caFile.clear();
  opts.insecure = false;
  auto cfg = enroll(interactive());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().is(NetError)) << cfg.error().text();
  opts.insecure = true;
  auto ok = enroll(interactive());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->Insecure);
}

TEST_F(EnrollTest, UnenrolAnsweredWithAnyStatusCountsAsDone) {
  Config cfg;
  cfg.Server = "127.0.0.1";
  cfg.Ports = {unusedPort(), console->httpsPort};
  cfg.DeviceID = "desconocido";
  cfg.Secret = "x";
  EXPECT_TRUE(Unenroll(cfg, opts));  // the console answers 404
  auto reqs = console->call("GET", "/requests?path=/api/v1/agent/unenroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()),
            (json{{"deviceId", "desconocido"}, {"secret", "x"}}));

  cfg.Ports = {unusedPort()};
  auto st = Unenroll(cfg, opts);
  EXPECT_FALSE(st);
}

TEST(EnrollIPv6Test, BracketedAddressReachesAConsoleOnLoopback) {
  DevConsole console6(
      testing::withSettings({{"accounts", {{{"email", "a@b"}, {"password", "p"}}}}}, "::1"));
  LinkOptions opts;
  opts.caFile = testing::consoleTrust(console6);
  opts.insecure = opts.caFile.empty();
  EnrollRequest r;
  r.Email = "a@b";
  r.Password = "p";
  auto cfg = Enroll("::1", {console6.httpsPort}, r, opts);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "::1");
}

}  // namespace
}  // namespace tolvo::agent
