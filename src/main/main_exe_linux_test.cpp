#include <unistd.h>

#include <gtest/gtest.h>

#include "nirvel/hidden.h"

namespace tolvo::main {
namespace {

const std::string kExe = TOLVO_NIRVEL_EXE;

// The executable's own answer: "" for exit code 0, else the exit status and its output.
std::string run(const std::vector<std::string>& args) {
  auto st = nirvel::hidden(kExe, args);
  if (st) return "";
  std::string text = st.error().text();
  return text.substr(kExe.size() + 2);
}

TEST(Executable, RolesNotHereYetSayItInOneLine) {
  EXPECT_EQ(run({"--ayudante", "--token=t"}),
            "código de salida 1: tolvo-nirvel: el modo --ayudante no está disponible en esta "
            "versión");
  EXPECT_EQ(
      run({"--servicio"}),
      "código de salida 1: tolvo-nirvel: el modo servicio no está disponible en esta versión");
}

TEST(Executable, WindowsOnlyRolesAreRefused) {
  EXPECT_EQ(run({"--bandeja"}),
            "código de salida 1: tolvo-nirvel: el modo --bandeja no existe en este sistema");
  EXPECT_EQ(run({"--instalar-silencioso", "--clave=x"}),
            "código de salida 1: tolvo-nirvel: el modo --instalar-silencioso no existe en este "
            "sistema");
}

TEST(Executable, InstallNeedsRoot) {
  if (::geteuid() == 0) {
    EXPECT_EQ(run({}),
              "código de salida 1: tolvo-nirvel: el modo de instalación no está disponible en "
              "esta versión");
    EXPECT_EQ(run({"--actualizar-servicio=2.0"}),
              "código de salida 1: tolvo-nirvel: el modo --actualizar-servicio no está "
              "disponible en esta versión");
  } else {
    EXPECT_EQ(run({}),
              "código de salida 1: Para instalar o desinstalar Tolvo Nirvel hacen falta permisos "
              "de administrador.\n\n(ejecútalo como administrador (root))");
    EXPECT_EQ(run({"--actualizar-servicio=2.0"}), "");  // nothing, exit 0
  }
}

// A process started by a systemd service inherits INVOCATION_ID; only a direct child of the
// system manager is the service.
TEST(Executable, InheritedInvocationIdIsNotTheServiceManager) {
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  std::string got = run({"--bandeja"});
  ::unsetenv("INVOCATION_ID");
  EXPECT_EQ(got, "código de salida 1: tolvo-nirvel: el modo --bandeja no existe en este sistema");
}

}  // namespace
}  // namespace tolvo::main
