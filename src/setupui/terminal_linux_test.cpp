#include "setupui/terminal_linux.h"

#include <gtest/gtest.h>

#include <deque>

namespace tolvo::setupui {
namespace {

// A terminal with typed lines queued in advance; what the program says and asks is recorded.
struct FakeTerminal {
  std::deque<std::string> typed;
  std::vector<std::string> said, hiddenPrompts;
  TerminalIo io() {
    TerminalIo t;
    t.read = [this](std::string_view p) { return next(p, false); };
    t.readHidden = [this](std::string_view p) { return next(p, true); };
    t.say = [this](std::string_view s) { said.emplace_back(s); };
    return t;
  }
  std::optional<std::string> next(std::string_view prompt, bool hidden) {
    if (hidden) hiddenPrompts.emplace_back(prompt);
    if (typed.empty()) return std::nullopt;
    std::string s = typed.front();
    typed.pop_front();
    return s;
  }
  bool saw(std::string_view line) const {
    return std::find(said.begin(), said.end(), line) != said.end();
  }
};

TEST(TerminalTest, TheFormIsAskedAgainAfterEachRefusalUntilTheConsoleEnrols) {
  FakeTerminal t;
  t.typed = {
      // refused here: five digits
      "tec@quesna.es",
      " pw ",
      "12345",
      "",
      "",
      // refused by the console
      "tec@quesna.es",
      " pw ",
      "111 111",
      "Recepción",
      "n",
      // enrolled: the host name kept for an empty answer, shared by default
      " tec@quesna.es ",
      " pw ",
      "123 456",
      "",
      "",
  };
  std::vector<agent::EnrollRequest> sent;
  InstallerDeps deps;
  deps.hostName = "pc-prueba";
  deps.osName = "Debian";
  deps.enroll = [&](const agent::EnrollRequest& r) -> base::Result<agent::Config> {
    sent.push_back(r);
    if (r.Code != "123456") return base::fail("código de verificación incorrecto");
    agent::Config c;
    c.DeviceID = "d-1";
    return c;
  };
  auto cfg = enrolOnTerminal(t.io(), "0.10.55", "/opt/tolvo-nirvel", deps);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceID, "d-1");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Name, "Recepción");
  EXPECT_FALSE(sent[0].Shared);
  EXPECT_EQ(sent[1].Email, "tec@quesna.es");
  EXPECT_EQ(sent[1].Password, " pw ");
  EXPECT_EQ(sent[1].Code, "123456");
  EXPECT_EQ(sent[1].Name, "pc-prueba");
  EXPECT_TRUE(sent[1].Shared);
  EXPECT_EQ(sent[1].Version, "0.10.55");
  EXPECT_TRUE(t.saw(kFormIncomplete));
  EXPECT_TRUE(t.saw("No se ha podido dar de alta: código de verificación incorrecto"));
  EXPECT_EQ(t.hiddenPrompts, std::vector<std::string>(3, "Contraseña: "));
}

TEST(TerminalTest, TheEndOfTheInputGivesUpWithoutEnrolling) {
  FakeTerminal t;
  t.typed = {"tec@quesna.es", "pw"};
  int calls = 0;
  InstallerDeps deps;
  deps.enroll = [&](const agent::EnrollRequest&) -> base::Result<agent::Config> {
    ++calls;
    return agent::Config{};
  };
  EXPECT_FALSE(enrolOnTerminal(t.io(), "1", "/opt/tolvo-nirvel", deps));
  EXPECT_EQ(calls, 0);
}

TEST(TerminalTest, StepsAreListedWithATickOrACrossAndStopAtTheFailure) {
  FakeTerminal t;
  int ran = 0;
  Page page;
  page.Heading = "Instalando Tolvo Nirvel";
  page.Dest = "/opt/tolvo-nirvel";
  page.DoneHead = "Tolvo Nirvel está instalado";
  page.Steps = [&](const std::vector<bool>&) {
    return std::vector<Step>{
        {"Copiando",
         [&] {
           ++ran;
           return base::ok();
         }},
        {"Creando el servicio",
         [&]() -> base::Status {
           ++ran;
           return base::fail("sin systemd");
         }},
        {"Arrancando",
         [&] {
           ++ran;
           return base::ok();
         }},
    };
  };
  const RunOutcome out = runPageOnTerminal(t.io(), page);
  EXPECT_FALSE(out.succeeded);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "sin systemd");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(t.said, (std::vector<std::string>{"Instalando Tolvo Nirvel",
                                              "Carpeta de instalación: /opt/tolvo-nirvel",
                                              "✓ Copiando", "✗ Creando el servicio: sin systemd",
                                              "No se ha podido completar: sin systemd"}));

  FakeTerminal ok;
  page.Steps = [](const std::vector<bool>&) { return std::vector<Step>{{"Copiando", {}}}; };
  EXPECT_TRUE(runPageOnTerminal(ok.io(), page).succeeded);
  EXPECT_TRUE(ok.saw("Completado."));
  EXPECT_TRUE(ok.saw("Tolvo Nirvel está instalado"));
}

}  // namespace
}  // namespace tolvo::setupui
