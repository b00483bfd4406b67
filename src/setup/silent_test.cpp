#include "setup/silent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace tolvo::setup {
namespace {

TEST(SilentInstall, VersionNewer) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.10.60", "0.10.55", true},
      {"0.10.55", "0.10.60", false},
      {"1.10.0", "1.9.9", true},
      {"v1.2", "1.2.0", false},
      {"1.2.0", "v1.2", false},
      {"2.0.0-beta", "2.0.0", false},
      {"2.0.1+build 7", "2.0.0", true},
      {" 3 ", "2.99.99", true},
      {"1.x.5", "1.0.4", true},
      {"1.2.3.4", "1.2.0", false},
      {"", "0.0.0", false},
      {"0.0.1", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " > " << c.b;
  }
}

TEST(SilentInstall, TheKeyAppearsOnlyByItsLastFiveCharacters) {
  EXPECT_EQ(maskedKey("clave-secreta-ABCDE"), "…ABCDE");
  EXPECT_EQ(maskedKey("  clave-ABCDE \n"), "…ABCDE");
  EXPECT_EQ(maskedKey("ABCDE"), "…");
  EXPECT_EQ(maskedKey(""), "…");
  EXPECT_EQ(maskedKey("clave-ñandú"), "…ñandú");
}

TEST(SilentInstall, OnlyPlainProductCodesReachTheInstaller) {
  EXPECT_TRUE(safeProductCode("{8E1F2A3B-0000-4C5D-9E8F-0123456789AB}"));
  for (const char* bad :
       {"", "{A} /qn", "{A}&calc", "{A}|x", "{A}<x", "{A}>x", "{A}^", "\"{A}\""}) {
    EXPECT_FALSE(safeProductCode(bad)) << bad;
  }
}

TEST(SilentInstall, KeyFileBesideThePackage) {
  auto dir =
      std::filesystem::temp_directory_path() / ("clave-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const std::string msi = (dir / "tolvo-nirvel.msi").string();
  EXPECT_EQ(KeyFromFile(msi), "") << "no key file";
  std::ofstream(dir / "tolvo-clave.txt", std::ios::binary)
      << "\xEF\xBB\xBF  clave-de-despliegue\r\n";
  EXPECT_EQ(KeyFromFile(msi), "clave-de-despliegue");
  EXPECT_EQ(KeyFromFile(""), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::setup
