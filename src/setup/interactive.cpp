#include "setup/interactive.h"

#include "agent/build_info.h"
#include "agent/ports.h"
#include "setup/silent.h"

namespace tolvo::setup {

std::string installedQuestion(std::string_view name, std::string_view version) {
  const std::string shown = name.empty() ? "sin nombre" : std::string(name);
  return "Tolvo Nirvel ya está instalado en este equipo («" + shown + "»).\n\n" +
         "Sí: actualizarlo a la versión " + std::string(version) +
         " (sigue igual en la consola)\nNo: desinstalarlo\nCancelar: salir";
}

WizardPage upgradePage(std::string_view name, std::string_view version, const SetupSystem& sys,
                       const std::string& server) {
  const std::string shown = name.empty() ? "sin nombre" : std::string(name);
  WizardPage p;
  p.Title = kWindowTitle;
  p.Heading = "Actualizando Tolvo Nirvel a la versión " + std::string(version);
  p.Intro = "El equipo sigue igual en la consola («" + shown +
            "»). Durante unos segundos no estará conectado.";
  p.Dest = sys.places.installDir;
  p.Steps = UpgradeSteps(sys, std::string(version), server);
  p.DoneHead = "Tolvo Nirvel está actualizado";
  p.DoneText = "Versión " + std::string(version) +
               ". El icono está en los iconos ocultos de la barra de tareas.";
  return p;
}

WizardPage uninstallPage(const SetupSystem& sys) {
  WizardPage p;
  p.Title = kWindowTitle;
  p.Heading = "Desinstalando Tolvo Nirvel";
  p.Intro = "Se quita el servicio y el equipo se da de baja en la consola.";
  p.Dest = sys.places.installDir;
  p.Steps = UninstallSteps(sys, true);
  p.DoneHead = "Tolvo Nirvel se ha desinstalado";
  p.DoneText =
      "Los técnicos ya no pueden conectarse a este equipo y ha desaparecido de la consola.";
  return p;
}

void install(const Frontend& ui, const SetupSystem& sys, const std::string& version,
             const std::string& server, const std::vector<int>& ports) {
  InstalledState state = Installed(sys);
  if (!state.installed) {
    ui.installer(
        server, ports, version, sys.places.installDir,
        [sys, version](const agent::Config& cfg) { return InstallSteps(sys, cfg, version); });
    return;
  }
  switch (ui.ask(installedQuestion(state.name, version), kYesNoCancel | kIconQuestion)) {
    case kAnswerYes:
      // The default console too: an upgrade by hand brings a device back to it.
      (void)ui.wizard(upgradePage(state.name, version, sys, server));
      return;
    case kAnswerNo:
      uninstall(ui, sys);
      return;
    default:
      return;
  }
}

void uninstall(const Frontend& ui, const SetupSystem& sys) {
  if (ui.ask(kUninstallQuestion, kYesNo | kIconWarning) != kAnswerYes) return;
  if (!ui.askPassword()) return;
  // Read now: the removal takes the record with it.
  const std::string code = sys.productCode();
  (void)ui.wizard(uninstallPage(sys));
  if (safeProductCode(code)) sys.removeInstallerLater(code);
}

void install() {
  install(systemFrontend(), systemSetup(), std::string(agent::kVersion),
          std::string(agent::kDefaultHost), agent::ParsePorts(agent::kDefaultPorts));
}

void uninstall() {
  uninstall(systemFrontend(), systemSetup());
}

setupui::Page windowPage(const WizardPage& page) {
  setupui::Page p;
  p.Title = page.Title;
  p.Heading = page.Heading;
  p.Intro = page.Intro;
  p.Dest = page.Dest;
  p.Start = true;
  p.Steps = [steps = page.Steps](const std::vector<bool>&) { return steps; };
  p.DoneHead = page.DoneHead;
  p.DoneText = page.DoneText;
  p.DoneBtn = page.DoneBtn;
  return p;
}

}  // namespace tolvo::setup
