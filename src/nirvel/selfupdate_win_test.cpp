#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "nirvel/selfupdate.h"
#include "nirvel/test_support.h"

namespace tolvo::nirvel {
namespace {

using ::testing::StartsWith;

TEST(ApplyUpdateWin, StartFailureSaysSo) {
  testing::ScopedProgramData data;
  const auto missing = std::filesystem::path(data.root()) / "tolvo-nirvel-2.0.exe";
  auto st = ApplyUpdate(missing.string(), "2.0");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("no se pudo lanzar el actualizador: "));
}

// The update folder is the service data folder's "actualizacion".
TEST(ApplyUpdateWin, UpdateDirIsInTheServiceDataFolder) {
  testing::ScopedProgramData data;
  EXPECT_EQ(std::filesystem::path(UpdateDir()),
            std::filesystem::path(data.root()) / "Tolvo" / "Nirvel" / "actualizacion");
}

}  // namespace
}  // namespace tolvo::nirvel
