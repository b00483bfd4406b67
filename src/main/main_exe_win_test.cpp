#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "nirvel/hidden.h"

namespace tolvo::main {
namespace {

// tolvo-nirvel.exe is built beside the test program.
std::string exePath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto path = std::filesystem::path(std::wstring(self, n)).parent_path() / L"tolvo-nirvel.exe";
  return path.string();
}

TEST(ExecutableWin, RolesNotHereYetSayItInOneLine) {
  std::string exe = exePath();
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "falta " << exe;
  auto st = nirvel::hidden(exe, {"--fondo=azul"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            exe +
                ": código de salida 1: tolvo-nirvel: el modo --fondo no está disponible en "
                "esta versión");
  // Not elevated: nothing at all, exit 0. Elevated (Wine's user is): not here yet.
  auto update = nirvel::hidden(exe, {"--actualizar-servicio=2.0"});
  if (!update) {
    EXPECT_EQ(update.error().text(), exe +
                                         ": código de salida 1: tolvo-nirvel: el modo "
                                         "--actualizar-servicio no está disponible en esta "
                                         "versión");
  }
}

}  // namespace
}  // namespace tolvo::main
