#include "setup/interactive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "setup/terminal_frontend.h"

namespace tolvo::setup {
namespace {

using ::testing::ElementsAreArray;

class MemoryService final : public ServiceControl {
 public:
  explicit MemoryService(bool there) : there_(there) {}
  base::Result<bool> exists() override { return there_; }
  base::Status create() override { return base::ok(); }
  base::Status remove() override { return base::ok(); }
  base::Status start() override { return base::ok(); }
  base::Status sendStop() override { return base::ok(); }
  base::Result<int> state() override { return kServiceStopped; }

 private:
  bool there_;
};

// Plays the user: answers the questions in order and writes down what the program did.
struct Script {
  std::deque<int> answers;
  bool password = true;
  std::vector<std::string> did;
  std::string code = "{C0DE}";

  Frontend frontend() {
    Frontend f;
    f.ask = [this](std::string_view text, unsigned flags) {
      did.push_back("pregunta " + std::string(text.substr(0, text.find('\n'))) + " " +
                    std::to_string(flags));
      int a = answers.front();
      answers.pop_front();
      return a;
    };
    f.wizard = [this](const WizardPage& p) {
      did.push_back("asistente " + p.Heading + " " + std::to_string(p.Steps.size()));
      code.clear();  // the removal takes the record with it
      return true;
    };
    f.installer = [this](const std::string& server, const std::vector<int>& ports,
                         const std::string& version, const std::string&, InstallStepsFor steps) {
      agent::Config cfg;
      did.push_back("alta " + server + " " + std::to_string(ports.at(0)) + " " + version + " " +
                    std::to_string(steps(cfg).size()));
    };
    f.askPassword = [this] {
      did.push_back("contraseña");
      return password;
    };
    return f;
  }
  SetupSystem system(bool installed) {
    SetupSystem s;
    s.places.installDir = "/opt/tolvo-nirvel";
    s.places.configPath = "/no/existe/config.json";
    s.service = std::make_shared<MemoryService>(installed);
    s.productCode = [this] { return code; };
    s.removeInstallerLater = [this](const std::string& c) { did.push_back("paquete " + c); };
    s.sasPolicy = [] { return base::ok(); };
    return s;
  }
};

TEST(InteractiveSetup, WhatEachAnswerLeadsTo) {
  const std::string installed =
      "pregunta Tolvo Nirvel ya está instalado en este equipo («sin nombre»). 35";
  const std::string sure = "pregunta ¿Desinstalar Tolvo Nirvel de este equipo? 52";
  struct Case {
    std::string name;
    bool installed;
    std::deque<int> answers;
    bool password;
    std::string code;
    std::vector<std::string> did;
  } cases[] = {
      {"not installed", false, {}, true, "{C0DE}", {"alta consola.example 443 0.10.55 8"}},
      {"upgrade",
       true,
       {kAnswerYes},
       true,
       "{C0DE}",
       {installed, "asistente Actualizando Tolvo Nirvel a la versión 0.10.55 5"}},
      {"cancel", true, {kAnswerCancel}, true, "{C0DE}", {installed}},
      {"uninstall",
       true,
       {kAnswerNo, kAnswerYes},
       true,
       "{C0DE}",
       {installed, sure, "contraseña", "asistente Desinstalando Tolvo Nirvel 4", "paquete {C0DE}"}},
      {"not sure", true, {kAnswerNo, kAnswerNo}, true, "{C0DE}", {installed, sure}},
      {"wrong password",
       true,
       {kAnswerNo, kAnswerYes},
       false,
       "{C0DE}",
       {installed, sure, "contraseña"}},
      {"unsafe code",
       true,
       {kAnswerNo, kAnswerYes},
       true,
       "{C0DE} /qn",
       {installed, sure, "contraseña", "asistente Desinstalando Tolvo Nirvel 4"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answers = c.answers;
    s.password = c.password;
    s.code = c.code;
    install(s.frontend(), s.system(c.installed), "0.10.55", "consola.example", {443});
    EXPECT_THAT(s.did, ElementsAreArray(c.did));
  }
}

TEST(InteractiveSetup, TheQuestionNamesTheDevice) {
  EXPECT_EQ(installedQuestion("Recepción", "1.2.3"),
            "Tolvo Nirvel ya está instalado en este equipo («Recepción»).\n\nSí: actualizarlo a "
            "la versión 1.2.3 (sigue igual en la consola)\nNo: desinstalarlo\nCancelar: salir");
}

TEST(InteractiveSetup, TerminalAnswers) {
  struct Case {
    std::vector<std::string> lines;  // typed, then the end of the input
    unsigned flags;
    int answer;
  } cases[] = {
      {{"s"}, kYesNoCancel, kAnswerYes},         {{" Sí "}, kYesNo, kAnswerYes},
      {{"n"}, kYesNoCancel, kAnswerNo},          {{"quizá", "c"}, kYesNoCancel, kAnswerCancel},
      {{"c"}, kYesNo | kIconWarning, kAnswerNo},  // no cancel offered: asked again, then closed
      {{}, kYesNoCancel, kAnswerCancel},         {{}, kYesNo, kAnswerNo},
  };
  for (const auto& c : cases) {
    std::deque<std::string> in(c.lines.begin(), c.lines.end());
    int asked = 0;
    int got = askOnTerminal(
        "¿Seguro?", c.flags,
        [&]() -> std::optional<std::string> {
          if (in.empty()) return std::nullopt;
          auto l = in.front();
          in.pop_front();
          return l;
        },
        [&](std::string_view) { ++asked; });
    EXPECT_EQ(got, c.answer) << ::testing::PrintToString(c.lines);
  }
}

TEST(InteractiveSetup, TheTerminalShowsEachStepAndStopsAtAFailure) {
  WizardPage p;
  p.Heading = "Instalando";
  p.DoneHead = "Hecho";
  p.Steps = {{"uno", [] { return base::ok(); }},
             {"dos", [] { return base::Status(base::fail("roto")); }},
             {"tres", [] { return base::ok(); }}};
  std::vector<std::string> said;
  EXPECT_FALSE(runOnTerminal(p, [&](std::string_view t) { said.emplace_back(t); }));
  EXPECT_THAT(said, ElementsAreArray({"Instalando", "  ✓ uno", "  ✗ dos: roto"}));
}

}  // namespace
}  // namespace tolvo::setup
