// The installation and removal started by hand: the questions, the pages of the setup window and
// the order of things, apart from the windows themselves, which the front end supplies.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "setup/steps.h"
#include "setupui/step.h"
#include "setupui/wizard.h"
#include "winshell/winshell.h"

namespace tolvo::setup {

// Message-box styles and answers, with the system's values.
inline constexpr unsigned kYesNoCancel = winshell::box::kYesNoCancel;
inline constexpr unsigned kIconQuestion = winshell::box::kIconQuestion;
inline constexpr unsigned kIconWarning = winshell::box::kIconWarning;
inline constexpr unsigned kYesNo = winshell::box::kYesNo;
inline constexpr int kAnswerCancel = winshell::box::kAnswerCancel;
inline constexpr int kAnswerYes = winshell::box::kAnswerYes;
inline constexpr int kAnswerNo = winshell::box::kAnswerNo;

inline constexpr std::string_view kWindowTitle = "Tolvo Nirvel · Quesna Remote Support";

// What the setup window shows for one run.
struct WizardPage {
  std::string Title, Heading, Intro, Dest;
  std::vector<setupui::Step> Steps;
  std::string DoneHead, DoneText, DoneBtn;
};

using InstallStepsFor = std::function<std::vector<setupui::Step>(const agent::Config&)>;

struct Frontend {
  // A question; gives the answer pressed.
  std::function<int(std::string_view text, unsigned flags)> ask;
  // Runs the page's steps in the setup window; true when all of them succeeded.
  std::function<bool(const WizardPage&)> wizard;
  // The enrolment window, then the setup window with the steps for the configuration it got.
  std::function<void(const std::string& server, const std::vector<int>& ports,
                     const std::string& version, const std::string& installDir,
                     InstallStepsFor installSteps)>
      installer;
  // The uninstall password; true when the removal may go on.
  std::function<bool()> askPassword;
};

// The windows of this system (a terminal where there are none).
Frontend systemFrontend();

// The setup window's page for one of the installation's runs: no options, started at once.
setupui::Page windowPage(const WizardPage& page);

std::string installedQuestion(std::string_view name, std::string_view version);
inline constexpr std::string_view kUninstallQuestion =
    "¿Desinstalar Tolvo Nirvel de este equipo?\n\nLos técnicos dejarán de poder conectarse a él "
    "y desaparecerá de la consola.";

WizardPage upgradePage(std::string_view name, std::string_view version, const SetupSystem& sys,
                       const std::string& server);
WizardPage uninstallPage(const SetupSystem& sys);

// The program started by hand on a machine: enrol and install when it is not installed, else
// offer to upgrade it or remove it.
void install(const Frontend& ui, const SetupSystem& sys, const std::string& version,
             const std::string& server, const std::vector<int>& ports);
// Asks, checks the uninstall password and removes everything, the installer package's
// registration included.
void uninstall(const Frontend& ui, const SetupSystem& sys);

// The same with this machine's front end, steps and build settings.
void install();
void uninstall();

}  // namespace tolvo::setup
