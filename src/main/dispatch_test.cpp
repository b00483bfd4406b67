#include "main/dispatch.h"

#include <gtest/gtest.h>

#include "main/roles.h"

namespace tolvo::main {

// How GoogleTest shows a decision in a failure.
void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{" << roleLabel(d.role) << ", value=\"" << d.value << "\", tail=[";
  for (const auto& t : d.tail) *os << "\"" << t << "\" ";
  *os << "]}";
}

namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* name;
  Args args;  // after the program path
  bool scm;
  bool elevated;
  Decision want;
};

TEST(Dispatch, FlagTable) {
  const Case cases[] = {
      // 1: the service manager decides before any flag.
      {"servicio", {"--servicio"}, true, false, {Role::Service, "", {}}},
      {"servicio antes que fondo", {"--fondo=azul"}, true, true, {Role::Service, "", {}}},
      // 2: wallpaper, tested before everything else.
      {"fondo azul", {"--fondo=azul"}, false, false, {Role::Wallpaper, "azul", {}}},
      {"fondo antes que ayudante",
       {"--ayudante", "--fondo=azul"},
       false,
       false,
       {Role::Wallpaper, "azul", {}}},
      {"fondo sin =", {"--fondo"}, false, false, {Role::Wallpaper, "", {}}},
      {"fondo= vacío", {"--fondo="}, false, false, {Role::Wallpaper, "", {}}},
      {"valor tras el primer =", {"--fondo=a=b"}, false, false, {Role::Wallpaper, "a=b", {}}},
      {"gana el primero",
       {"--fondo=normal", "--fondo=azul"},
       false,
       false,
       {Role::Wallpaper, "normal", {}}},
      {"fondox no es fondo", {"--fondox"}, false, true, {Role::Install, "", {}}},
      {"fondox sin permisos",
       {"--fondox"},
       false,
       false,
       {Role::RelaunchElevated, "", {"--fondox"}}},
      // 3-5.
      {"ayudante",
       {"--ayudante", "--sesion=s1", "--token=t", "--tecnico=Ana"},
       false,
       false,
       {Role::Helper, "", {}}},
      {"ayudante antes que bandeja",
       {"--bandeja", "--ayudante"},
       false,
       false,
       {Role::Helper, "", {}}},
      {"bandeja", {"--bandeja"}, false, false, {Role::Tray, "", {}}},
      {"bandeja con valor", {"--bandeja=1"}, false, false, {Role::Tray, "", {}}},
      {"abrir", {"--abrir"}, false, false, {Role::Status, "", {}}},
      {"bandeja antes que abrir", {"--abrir", "--bandeja"}, false, false, {Role::Tray, "", {}}},
      // 6: self-update only when elevated, otherwise nothing (never a relaunch).
      {"actualizar elevado",
       {"--actualizar-servicio=2.0"},
       false,
       true,
       {Role::SelfUpdate, "2.0", {}}},
      {"actualizar sin permisos",
       {"--actualizar-servicio=2.0"},
       false,
       false,
       {Role::Nothing, "", {}}},
      {"abrir antes que actualizar",
       {"--actualizar-servicio=2.0", "--abrir"},
       false,
       true,
       {Role::Status, "", {}}},
      // 7: send-to only as the first argument, exactly.
      {"enviar",
       {"--enviar", "a.txt", "C:\\b c.pdf"},
       false,
       false,
       {Role::SendTo, "", {"a.txt", "C:\\b c.pdf"}}},
      {"enviar sin archivos", {"--enviar"}, false, false, {Role::SendTo, "", {}}},
      {"enviar no primero", {"x", "--enviar", "a.txt"}, false, true, {Role::Install, "", {}}},
      {"enviar no primero sin permisos",
       {"x", "--enviar", "a.txt"},
       false,
       false,
       {Role::RelaunchElevated, "", {"x", "--enviar", "a.txt"}}},
      {"enviar= no cuenta", {"--enviar=a.txt"}, false, true, {Role::Install, "", {}}},
      {"bandeja antes que enviar", {"--enviar", "--bandeja"}, false, false, {Role::Tray, "", {}}},
      // 8-9.
      {"msi instalar",
       {"--instalar-silencioso", "--clave=k", "--origen=o", "--msi=m"},
       false,
       true,
       {Role::MsiInstall, "", {}}},
      {"msi instalar sin permisos",
       {"--instalar-silencioso"},
       false,
       false,
       {Role::MsiInstall, "", {}}},
      {"msi desinstalar", {"--desinstalar-silencioso"}, false, true, {Role::MsiUninstall, "", {}}},
      {"msi instalar antes",
       {"--desinstalar-silencioso", "--instalar-silencioso"},
       false,
       true,
       {Role::MsiInstall, "", {}}},
      {"enviar antes que msi",
       {"--enviar", "--instalar-silencioso"},
       false,
       true,
       {Role::SendTo, "", {"--instalar-silencioso"}}},
      // 10: elevated install or uninstall.
      {"doble clic elevado", {}, false, true, {Role::Install, "", {}}},
      {"/desinstalar", {"/desinstalar"}, false, true, {Role::Uninstall, "", {}}},
      {"--desinstalar", {"--desinstalar"}, false, true, {Role::Uninstall, "", {}}},
      {"/desinstalar=algo", {"/desinstalar=algo"}, false, true, {Role::Uninstall, "", {}}},
      {"desinstalarx", {"--desinstalarx"}, false, true, {Role::Install, "", {}}},
      // 11: anything else without elevation relaunches with the same arguments.
      {"doble clic", {}, false, false, {Role::RelaunchElevated, "", {}}},
      {"/desinstalar sin permisos",
       {"/desinstalar=algo"},
       false,
       false,
       {Role::RelaunchElevated, "", {"/desinstalar=algo"}}},
  };
  for (const Case& c : cases) {
    Args args{"C:\\Program Files\\Tolvo Nirvel\\tolvo-nirvel.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(dispatch(args, StartFacts{c.scm, c.elevated}), c.want) << c.name;
  }
}

TEST(Dispatch, TheProgramPathIsNeverAFlag) {
  EXPECT_EQ(dispatch(Args{"--bandeja"}, {}).role, Role::RelaunchElevated);
  EXPECT_EQ(dispatch(Args{"--enviar"}, {false, true}).role, Role::Install);
  EXPECT_EQ(dispatch(Args{}, {}), (Decision{Role::RelaunchElevated, "", {}}));
}

TEST(FlagValue, MatchesExactlyOrWithEquals) {
  Args args{"prog", "--token=abc=", "--tecnico=Ana María", "--sesion", "--tokenx=1"};
  EXPECT_EQ(flagValue(args, "--token"), "abc=");
  EXPECT_EQ(flagValue(args, "--tecnico"), "Ana María");
  EXPECT_EQ(flagValue(args, "--sesion"), "");
  EXPECT_EQ(flagValue(args, "--tok"), std::nullopt);
  EXPECT_EQ(flagValue(args, "prog"), std::nullopt);
  EXPECT_EQ(flagValue(args, "--falta"), std::nullopt);
}

TEST(RoleTexts, AreOneLineOrTheRelaunchBox) {
  EXPECT_EQ(unavailableText(Role::Tray),
            "tolvo-nirvel: el modo --bandeja no está disponible en esta versión");
  EXPECT_EQ(notOnThisSystemText(Role::MsiInstall),
            "tolvo-nirvel: el modo --instalar-silencioso no existe en este sistema");
  EXPECT_EQ(relaunchFailedText("ejecútalo como administrador (root)"),
            "Para instalar o desinstalar Tolvo Nirvel hacen falta permisos de administrador.\n\n"
            "(ejecútalo como administrador (root))");
}

TEST(RoleTexts, ADeclinedElevationPromptShowsNothing) {
  auto sys = [](int code) {
    return base::Status(base::fail(
        base::Error::fromCode(std::error_code(code, std::system_category()))));
  };
  EXPECT_EQ(relaunchOutcomeText(base::ok()), std::nullopt);
  EXPECT_EQ(relaunchOutcomeText(sys(1223)), std::nullopt);
  EXPECT_EQ(relaunchOutcomeText(base::fail("elevado", sys(1223).error())), std::nullopt)
      << "recognised through a wrapping";
  auto other = relaunchOutcomeText(base::fail("no ha terminado a tiempo"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other,
            "Para instalar o desinstalar Tolvo Nirvel hacen falta permisos de administrador.\n\n"
            "(no ha terminado a tiempo)");
  auto denied = relaunchOutcomeText(sys(5));
  ASSERT_TRUE(denied);
  EXPECT_NE(denied->find("permisos de administrador.\n\n("), std::string::npos);
}

}  // namespace
}  // namespace tolvo::main
