// The uninstall password: the console stores a salted PBKDF2 hash of it in the device
// configuration ("pbkdf2-sha256$<iterations>$<salt>$<key>", Base64 without padding), and an
// interactive uninstallation goes on only when the person at the computer types it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::setup {

inline constexpr std::string_view kNotReceivedText =
    "Este equipo todavía no ha recibido la contraseña de desinstalación de Grupo Quesna.\n\n"
    "Comprueba que tiene conexión a Internet, espera un par de minutos y vuelve a intentarlo, o "
    "pide a Grupo Quesna que lo dé de baja desde la consola.";
inline constexpr std::string_view kEmptyText = "Escribe la contraseña.";
inline constexpr std::string_view kWrongText =
    "Contraseña incorrecta. Si no la conoces, pide a Grupo Quesna que desinstale el programa.";
inline constexpr std::string_view kTooManyText =
    "Contraseña incorrecta demasiadas veces. Tolvo Nirvel no se ha desinstalado.";

// True when `password` matches the stored hash text. Anything malformed (field count, name,
// an iteration count outside 100,000..10,000,000, padded or broken Base64, an empty key) never
// matches. The comparison looks at every byte.
bool CheckUninstallPassword(std::string_view hash, std::string_view password);

// PBKDF2 with HMAC-SHA-256 (the system's crypto library).
base::Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length);

// What the stored value asks of an uninstallation.
enum class PasswordNeed {
  NotReceived,  // empty: the console has not sent one yet; the uninstallation cannot go on
  NotRequired,  // "-"
  Ask,
};
PasswordNeed passwordNeed(std::string_view stored);

// The rules of one run of the password window, apart from the window: five wrong entries end it,
// and after the n-th wrong one the entry waits n × 2 s before it takes another.
class PasswordTries {
 public:
  static constexpr int kMaxTries = 5;
  static constexpr std::chrono::seconds kWaitStep{2};

  enum class Kind { Empty, Accepted, Wrong, TooMany };
  struct Outcome {
    Kind kind;
    std::string_view status;      // for the status line (empty when accepted or at the end)
    std::chrono::seconds wait{};  // how long the entry stays disabled after a wrong one
  };

  explicit PasswordTries(std::string hash) : hash_(std::move(hash)) {}
  Outcome enter(std::string_view password);
  int tries() const { return tries_; }

 private:
  std::string hash_;
  int tries_ = 0;
};

// Whether an interactive uninstallation may go on: the device configuration decides whether
// to ask; a configuration that cannot be read lets a broken installation be removed. Asks in a
// window on Windows and on the terminal on Linux.
bool AskUninstallPassword();

}  // namespace tolvo::setup
