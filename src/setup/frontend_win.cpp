#include "setup/interactive.h"
#include "setupui/installer.h"
#include "setupui/wizard.h"
#include "setup/uninstall_password.h"
#include "winshell/winshell.h"

namespace tolvo::setup {

Frontend systemFrontend() {
  Frontend f;
  f.ask = [](std::string_view text, unsigned flags) { return winshell::MessageBox(text, flags); };
  f.wizard = [](const WizardPage& page) { return setupui::Run(windowPage(page)).succeeded; };
  f.installer = setupui::RunInstaller;
  f.askPassword = AskUninstallPassword;
  return f;
}

}  // namespace tolvo::setup
