#include "setupui/enrol_form.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace tolvo::setupui {

std::string installerIntro(std::string_view installDir) {
  return "Acceso remoto desatendido de Quesna. Identifícate con tu cuenta de técnico de la "
         "consola Tolvo. Se instalará en " +
         std::string(installDir) + ".";
}

std::optional<agent::EnrollRequest> enrolRequest(const EnrolForm& form, std::string_view hostName,
                                                 std::string_view osName,
                                                 std::string_view version) {
  std::string code(base::trimSpace(form.code));
  std::erase(code, ' ');
  agent::EnrollRequest r;
  r.Email = std::string(base::trimSpace(form.email));
  r.Password = form.password;
  if (r.Email.empty() || r.Password.empty() || base::countCodePoints(code) != 6) {
    return std::nullopt;
  }
  r.Code = std::move(code);
  r.Name = std::string(base::trimSpace(form.name));
  r.Hostname = std::string(hostName);
  r.OS = std::string(osName);
  r.Version = std::string(version);
  r.Shared = form.shared;
  return r;
}

Page installPage(const agent::Config& cfg, const std::string& installDir,
                 std::function<std::vector<Step>(const agent::Config&)> installSteps) {
  Page p;
  p.Title = std::string(kInstallerTitle);
  p.Heading = "Instalando Tolvo Nirvel";
  p.Intro = "El equipo ya está dado de alta en la consola como «" + cfg.Name +
            "». Ahora se instala el servicio.";
  p.Dest = installDir;
  p.Start = true;
  p.Steps = [cfg, installSteps = std::move(installSteps)](const std::vector<bool>&) {
    return installSteps ? installSteps(cfg) : std::vector<Step>{};
  };
  p.DoneHead = "Tolvo Nirvel está instalado";
  p.DoneText = "El equipo aparece en la consola como «" + cfg.Name +
               "». Tienes el icono en los iconos ocultos de la barra de tareas y el acceso "
               "«Tolvo Nirvel» en el menú Inicio.";
  p.DoneBtn = "Finalizar";
  return p;
}

EnrolAttempt::~EnrolAttempt() {
  if (thread_.joinable()) thread_.join();
}

void EnrolAttempt::start(EnrollFn enroll, agent::EnrollRequest request,
                         std::function<void()> done) {
  if (thread_.joinable()) thread_.join();  // the previous attempt has already said it is done
  {
    std::lock_guard lock(mu_);
    outcome_.reset();
  }
  thread_ = std::jthread(
      [this, enroll = std::move(enroll), request = std::move(request), done = std::move(done)] {
        base::Result<agent::Config> got = enroll(request);
        {
          std::lock_guard lock(mu_);
          outcome_.emplace(std::move(got));
        }
        done();
      });
}

base::Result<agent::Config> EnrolAttempt::take() {
  std::lock_guard lock(mu_);
  if (!outcome_) return base::fail("el alta no ha terminado");
  base::Result<agent::Config> out = std::move(*outcome_);
  outcome_.reset();
  return out;
}

}  // namespace tolvo::setupui
