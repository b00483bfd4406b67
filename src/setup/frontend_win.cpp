#include "setup/interactive.h"
#include "setup/uninstall_password.h"
#include "winshell/winshell.h"

namespace tolvo::setup {

Frontend systemFrontend() {
  Frontend f;
  f.ask = [](std::string_view text, unsigned flags) { return winshell::MessageBox(text, flags); };
  // Until the setup window joins this build: the steps run and their outcome is one box.
  f.wizard = [](const WizardPage& page) {
    auto st = setupui::runSteps(page.Steps);
    if (!st) {
      winshell::MessageBox(page.Heading + "\n\n" + st.error().text(), kIconWarning);
      return false;
    }
    winshell::MessageBox(page.DoneHead + "\n\n" + page.DoneText, winshell::box::kIconInformation);
    return true;
  };
  f.installer = [](const std::string&, const std::vector<int>&, const std::string&,
                   const std::string&, InstallStepsFor) {
    winshell::MessageBox(
        "Esta versión no trae la ventana de alta. Para instalar sin ella usa "
        "--instalar-silencioso --clave=<clave de despliegue>.",
        kIconWarning);
  };
  f.askPassword = AskUninstallPassword;
  return f;
}

}  // namespace tolvo::setup
