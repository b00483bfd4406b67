// What the enrolment window reads from its form and what it says, apart from any toolkit: the
// Win32 and GTK windows and the terminal prompt all go through these.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/enroll.h"
#include "base/error.h"
#include "setupui/step.h"
#include "setupui/wizard.h"

namespace tolvo::setupui {

inline constexpr std::string_view kInstallerTitle = "Tolvo Nirvel · Quesna Remote Support";
inline constexpr std::string_view kInstallerHeading = "Instalar Tolvo Nirvel";
inline constexpr std::string_view kEmailLabel = "Correo";
inline constexpr std::string_view kPasswordLabel = "Contraseña";
inline constexpr std::string_view kCodeLabel =
    "Código de verificación (aplicación de autenticación)";
inline constexpr std::string_view kNameLabel = "Nombre del equipo en la consola";
inline constexpr std::string_view kSharedLabel = "Compartir con todo el equipo técnico";
inline constexpr std::string_view kSharedHint =
    "Desmárcalo si es un equipo personal (por ejemplo, el de tu casa): solo lo verás tú.";
inline constexpr std::string_view kFormIncomplete =
    "Escribe tu correo, tu contraseña y el código de 6 cifras de tu aplicación de autenticación.";
inline constexpr std::string_view kEnrolling = "Dando de alta el equipo en la consola…";
inline constexpr std::string_view kEnrolFailed = "No se ha podido dar de alta: ";
// The code box takes no more than this many characters ("123 456" fits).
inline constexpr int kCodeMaxChars = 7;

// "Acceso remoto desatendido de Quesna. Identifícate ... Se instalará en <dir>."
std::string installerIntro(std::string_view installDir);

// The form as typed.
struct EnrolForm {
  std::string email, password, code, name;
  bool shared = true;
};

// The request for a form, or nullopt when it is incomplete (kFormIncomplete, nothing is sent):
// e-mail and name trimmed, the password as typed, the code trimmed and without spaces and then
// exactly 6 characters long.
std::optional<agent::EnrollRequest> enrolRequest(const EnrolForm& form, std::string_view hostName,
                                                 std::string_view osName, std::string_view version);

// The setup window's page that installs after a successful enrolment; the device name is the
// one the server returned.
Page installPage(const agent::Config& cfg, const std::string& installDir,
                 std::function<std::vector<Step>(const agent::Config&)> installSteps);

// One enrolment at a time on a thread of its own. `done` runs on that thread once the outcome
// is stored and must only hand the news to the window's thread, which then calls take(). The
// destructor waits for an enrolment still in flight, whose outcome is then dropped.
class EnrolAttempt {
 public:
  using EnrollFn = std::function<base::Result<agent::Config>(const agent::EnrollRequest&)>;
  EnrolAttempt() = default;
  ~EnrolAttempt();
  EnrolAttempt(const EnrolAttempt&) = delete;
  EnrolAttempt& operator=(const EnrolAttempt&) = delete;

  void start(EnrollFn enroll, agent::EnrollRequest request, std::function<void()> done);
  // The outcome of the attempt that has called `done`.
  base::Result<agent::Config> take();

 private:
  std::mutex mu_;
  std::optional<base::Result<agent::Config>> outcome_;  // guarded by mu_
  std::jthread thread_;
};

// What the enrolment window needs from the system, replaceable for tests.
struct InstallerDeps {
  // Enrols with the console (agent::Enroll against the caller's server and ports by default).
  std::function<base::Result<agent::Config>(const agent::EnrollRequest&)> enroll;
  std::string hostName;  // prefills the name box and goes in the request
  std::string osName;
  // The setup window (Run when not set).
  std::function<RunOutcome(const Page&)> wizard;
};

// This computer's host name and the description of its system for the console.
std::string systemHostName();
std::string systemOSName();

// The system's own collaborators for a console at `server` and `ports`.
InstallerDeps systemInstallerDeps(const std::string& server, const std::vector<int>& ports);

// The enrolment window alone: shows it and runs its loop on the calling thread until it is
// gone. The configuration of a successful enrolment, or nullopt when it was closed first.
// On Linux without a display the form is asked on the terminal instead.
std::optional<agent::Config> runEnrolWindow(const std::string& version,
                                            const std::string& installDir,
                                            const InstallerDeps& deps);

// The whole interactive installation over `deps`: the enrolment, then the setup window.
void runInstaller(const std::string& version, const std::string& installDir,
                  std::function<std::vector<Step>(const agent::Config&)> installSteps,
                  InstallerDeps deps);

}  // namespace tolvo::setupui
