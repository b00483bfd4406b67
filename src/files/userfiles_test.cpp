#include "files/userfiles.h"

#include <gtest/gtest.h>

namespace tolvo::files {
namespace {

TEST(OSName, ElevenFromBuild22000AndTrimmed) {
  struct Case {
    std::string product, version, build, want;
  } cases[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (22631)"},
      {"Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 (19045)"},
      {"Windows 10 Enterprise", "", "22000", "Windows 11 Enterprise  (22000)"},
      {"Windows Server 2022", "21H2", "20348", "Windows Server 2022 21H2 (20348)"},
      {"Windows 10 Home", "21H2", "x22000", "Windows 10 Home 21H2 (x22000)"},
      {"", "", "", "()"},
  };
  for (const auto& c : cases) EXPECT_EQ(osNameFrom(c.product, c.version, c.build), c.want) << c.product;
}

}  // namespace
}  // namespace tolvo::files
