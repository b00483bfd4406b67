#include "nirvel/helper_process.h"

#include <gtest/gtest.h>

#include <mutex>

namespace tolvo::nirvel {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  base::LoggerPtr logger() {
    return base::textLogger([this](std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l);
    });
  }
  std::vector<std::string> with(const std::string& t) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& l : all) {
      if (l.find(t) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

agent::Config goodConfig() {
  agent::Config c;
  c.Server = "consola.example";
  c.Ports = {8443, 443};
  c.Insecure = true;
  c.DeviceID = "d";
  c.Secret = "s";
  return c;
}

struct Fixture {
  Lines lines;
  std::vector<std::string> asked;    // AskService
  std::vector<std::string> askedAs;  // AskServiceAs
  std::vector<std::pair<ipc::Request, std::chrono::milliseconds>> calls;
  std::function<base::Status()> sas, lock;
  bool platformMade = false;
  std::string input;
  base::Result<agent::Config> config = goodConfig();

  HelperDeps deps() {
    HelperDeps d;
    d.loadConfig = [this] { return config; };
    d.newPlatform = [this](base::LoggerPtr, std::function<base::Status()> s,
                           std::function<base::Status()> l,
                           std::filesystem::path dl) -> base::Result<platform::Platform> {
      platformMade = true;
      sas = std::move(s);
      lock = std::move(l);
      platform::Platform p;
      p.downloadsDir = dl;
      return p;
    };
    d.userLoggedHere = [] { return true; };
    d.userDownloads = [] { return std::string("/home/ana/Descargas/Tolvo"); };
    d.input = [this](std::stop_token) {
      auto at = std::make_shared<size_t>(0);
      return ReadSome([this, at](char* buf, size_t max) -> long {
        size_t n = std::min(max, input.size() - *at);
        std::copy_n(input.data() + *at, n, buf);
        *at += n;
        return long(n);
      });
    };
    d.askService = [this](const std::string& c) {
      asked.push_back(c);
      return base::ok();
    };
    d.askServiceAs = [this](const std::string& c) -> base::Status {
      askedAs.push_back(c);
      if (c == "fondo-normal") return base::fail("el servicio de Tolvo no responde");
      return base::ok();
    };
    d.call = [this](const ipc::Request& r,
                    std::chrono::milliseconds limit) -> base::Result<ipc::Response> {
      calls.emplace_back(r, limit);
      return ipc::reply(true);
    };
    d.mySession = [] { return 3; };
    return d;
  }
};

TEST(HelperProcess, WithoutTokenOrConfigurationItLogsOneLineAndEnds) {
  Fixture f;
  EXPECT_EQ(runHelper({"", "Ana", "s1"}, f.lines.logger(), f.deps()), 0);
  auto l = f.lines.with("ayudante sin configuración o sin token");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(l[0].find("err=\"\""), std::string::npos);
  EXPECT_FALSE(f.platformMade);

  Fixture g;
  g.config = base::fail("config.json", base::Error("configuración incompleta"));
  EXPECT_EQ(runHelper({"tok", "Ana", "s1"}, g.lines.logger(), g.deps()), 0);
  l = g.lines.with("ayudante sin configuración o sin token");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("configuración incompleta"), std::string::npos);
  EXPECT_EQ(g.lines.all.size(), 1u);
}

TEST(HelperProcess, AnEmptyPortListEndsBeforeAnySession) {
  Fixture f;
  f.config->Ports.clear();
  bool ran = false;
  auto d = f.deps();
  d.runSession = [&](auto&&...) {
    ran = true;
    return base::ok();
  };
  EXPECT_EQ(runHelper({"tok", "Ana", "s1"}, f.lines.logger(), d), 0);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(f.platformMade);
  EXPECT_EQ(f.lines.with("ningún puerto").size(), 1u);
}

TEST(HelperProcess, RunsTheSessionWithTheServicesCommandsAndReportsTheEnd) {
  Fixture f;
  f.input = "{\"cmd\":\"enviar\",\"paths\":[\"/tmp/a\"]}\n{\"cmd\":\"desconectar\"}\n";
  auto d = f.deps();
  std::vector<std::string> seen;
  HelperSettings got;
  d.runSession = [&](const std::string& token, const std::string& tech, platform::Platform p,
                     base::LoggerPtr, HelperSettings s) -> base::Status {
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(tech, "Ana");
    EXPECT_EQ(p.downloadsDir, "/home/ana/Descargas/Tolvo");
    for (int i = 0; i < 2; ++i) {
      auto c = s.Commands->popFor(2s);
      if (c) seen.push_back(c->Cmd);
    }
    EXPECT_EQ(s.Commands->capacity(), 8u);
    // The platform's extras go to the service's system pipe.
    EXPECT_TRUE(f.sas());
    EXPECT_TRUE(f.lock());
    p.plainDesktop->acquire();
    p.plainDesktop->acquire();
    p.plainDesktop->release();
    p.plainDesktop->release();
    s.OnEnded();
    got = s;
    return base::fail("la señalización se ha cerrado");
  };
  EXPECT_EQ(runHelper({"tok", "Ana", "s1"}, f.lines.logger(), d), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"enviar", "desconectar"}));
  EXPECT_EQ(got.Host, "consola.example");
  EXPECT_EQ(got.Ports, (std::vector<int>{8443, 443}));
  EXPECT_TRUE(got.Insecure);
  EXPECT_TRUE(got.Silent);
  EXPECT_TRUE(got.Unattended);
  EXPECT_TRUE(got.Feedback);
  EXPECT_TRUE(got.Code.empty());
  EXPECT_EQ(got.IdleLimit, std::chrono::nanoseconds(0));
  EXPECT_EQ(f.asked, (std::vector<std::string>{"sas", "bloquear"}));
  EXPECT_EQ(f.askedAs, (std::vector<std::string>{"fondo-azul", "fondo-normal"}));
  EXPECT_EQ(f.lines.with("fondo de escritorio").size(), 1u);
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].first.Cmd, "sesion-terminada");
  EXPECT_EQ(f.calls[0].first.ID, "s1");
  EXPECT_EQ(f.calls[0].first.Session, 3);
  EXPECT_EQ(f.calls[0].second, 5s);
  auto start = f.lines.with("sesión de soporte");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("session=s1"), std::string::npos);
  EXPECT_NE(start[0].find("tecnico=Ana"), std::string::npos);
  EXPECT_EQ(f.lines.with("msg=sesión err=").size(), 1u);
}

TEST(HelperProcess, TheEndOfTheServicesStreamEndsTheSession) {
  Fixture f;
  f.input = "{\"cmd\":\"enviar\",\"paths\":[\"/tmp/a\"]}\n";  // then the service is gone
  auto d = f.deps();
  std::vector<std::string> seen;
  d.runSession = [&](const std::string&, const std::string&, platform::Platform, base::LoggerPtr,
                     HelperSettings s) -> base::Status {
    // A session ends on "desconectar" and on nothing else from the service.
    while (auto c = s.Commands->popFor(2s)) {
      seen.push_back(c->Cmd);
      if (c->Cmd == "desconectar") break;
    }
    return base::ok();
  };
  EXPECT_EQ(runHelper({"tok", "Ana", "s1"}, f.lines.logger(), d), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"enviar", "desconectar"}));
  EXPECT_EQ(f.lines.with("el servicio ya no está: la sesión termina").size(), 1u);

  // A line that does not decode stops the reading, not the session.
  Fixture g;
  g.input = "no es json\n";
  auto e = g.deps();
  bool ended = false;
  e.runSession = [&](const std::string&, const std::string&, platform::Platform, base::LoggerPtr,
                     HelperSettings s) -> base::Status {
    ended = s.Commands->popFor(300ms).has_value();
    return base::ok();
  };
  EXPECT_EQ(runHelper({"tok", "Ana", "s1"}, g.lines.logger(), e), 0);
  EXPECT_FALSE(ended);
}

TEST(HelperProcess, TokenFromTheEnvironmentAndAnUndeliveredEndNotice) {
  Fixture f;
  auto d = f.deps();
  d.takeEnvToken = [] { return std::optional<std::string>("de-entorno"); };
  d.userLoggedHere = [] { return false; };  // logon screen
  d.call = [](const ipc::Request&, std::chrono::milliseconds) -> base::Result<ipc::Response> {
    return base::fail("el servicio no responde");
  };
  std::string token;
  bool feedback = true;
  d.runSession = [&](const std::string& t, const std::string&, platform::Platform, base::LoggerPtr,
                     HelperSettings s) {
    token = t;
    feedback = s.Feedback;
    s.OnEnded();
    return base::ok();
  };
  EXPECT_EQ(runHelper({"", "Ana", "s1"}, f.lines.logger(), d), 0);
  EXPECT_EQ(token, "de-entorno");
  EXPECT_FALSE(feedback);
  auto warn = f.lines.with("aviso de fin de sesión al servicio");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("el servicio no responde"), std::string::npos);
}

TEST(HelperProcess, WithoutPlatformOrEngineItSaysSo) {
  Fixture f;
  auto d = f.deps();
  d.newPlatform = nullptr;
  runHelper({"tok", "Ana", "s1"}, f.lines.logger(), d);
  EXPECT_EQ(f.lines.with("msg=plataforma").size(), 1u);

  Fixture g;
  runHelper({"tok", "Ana", "s1"}, g.lines.logger(), g.deps());
  EXPECT_EQ(g.lines.with("esta compilación no tiene el motor de sesiones").size(), 1u);
}

}  // namespace
}  // namespace tolvo::nirvel
