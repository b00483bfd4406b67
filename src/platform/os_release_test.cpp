#include "platform/os_release.h"

#include <gtest/gtest.h>

namespace tolvo::platform {
namespace {

TEST(OsRelease, PrettyNameThenNameAndVersionThenLinux) {
  EXPECT_EQ(osNameFromOsRelease("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                                "(bookworm)\"\nVERSION=\"12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osNameFromOsRelease("# comment\nNAME='Fedora Linux'\r\nVERSION=40\n"),
            "Fedora Linux 40");
  EXPECT_EQ(osNameFromOsRelease("PRETTY_NAME=\"Say \\\"hi\\\"\""), "Say \"hi\"");
  EXPECT_EQ(osNameFromOsRelease(""), "Linux");
  EXPECT_EQ(osNameFromOsRelease("garbage without equals\n"), "Linux");
}

}  // namespace
}  // namespace tolvo::platform
