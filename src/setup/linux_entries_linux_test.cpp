#include "setup/linux_entries.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nirvel/hidden.h"
#include "setup/setup_root_test.h"

namespace tolvo::setup {
namespace {

using ::testing::HasSubstr;
using testing::SetupRoot;

// systemd itself reads the unit: the program is found in a folder with spaces or a '%' too
// (systemd refuses quotes and backslashes in a program name whatever the quoting).
TEST(LinuxEntries, SystemdAcceptsTheUnit) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "sin systemd-analyze";
  SetupRoot r;
  for (std::string dir : {"opt/tolvo-nirvel", "carpeta con espacios", "100% aquí"}) {
    SCOPED_TRACE(dir);
    auto folder = r.root() / dir;
    std::filesystem::create_directories(folder);
    std::string exe = (folder / "tolvo-nirvel").string();
    std::ofstream(exe) << "#!/bin/sh\n";
    ::chmod(exe.c_str(), 0755);
    std::string unit = (r.root() / "tolvo-nirvel.service").string();
    ASSERT_TRUE(writeFileAtomically(unit, unitText(exe), 0644));
    auto st = nirvel::hidden("/usr/bin/systemd-analyze", {"verify", unit});
    EXPECT_TRUE(st) << st.error().text() << "\n" << unitText(exe);
    std::filesystem::remove(exe);
    EXPECT_FALSE(nirvel::hidden("/usr/bin/systemd-analyze", {"verify", unit}))
        << "a unit naming a missing program passes";
  }
  EXPECT_THAT(unitText("/x"), HasSubstr("Restart=on-failure\n"));
}

TEST(LinuxEntries, DesktopEntriesQuoteTheProgram) {
  EXPECT_EQ(desktopExecWord("/opt/tolvo-nirvel/tolvo-nirvel"),
            "\"/opt/tolvo-nirvel/tolvo-nirvel\"");
  // Inside the quotes '"', '`', '$' and '\' take a backslash, and the key's own escaping
  // doubles every backslash.
  EXPECT_EQ(desktopExecWord("/a b/$x\"`\\"), "\"/a b/\\\\$x\\\\\"\\\\`\\\\\\\\\"");
  EXPECT_THAT(autostartText("/opt/t"), HasSubstr("Exec=\"/opt/t\" --bandeja\n"));
  EXPECT_THAT(menuEntryText("/opt/t", "/opt"), HasSubstr("Exec=\"/opt/t\" --abrir\n"));
  EXPECT_THAT(menuEntryText("/opt/t", "/opt"), HasSubstr("Path=/opt\n"));
}

TEST(LinuxEntries, TheRecordKeepsVersionAndProductCode) {
  SetupRoot r;
  std::string path = (r.root() / "instalacion.json").string();
  EXPECT_EQ(readRecord(path).version, "");
  ASSERT_TRUE(writeRecord(path, {"0.10.55", "{P}"}));
  EXPECT_EQ(readRecord(path).version, "0.10.55");
  EXPECT_EQ(readRecord(path).productCode, "{P}");
  std::ofstream(path) << "{roto";
  EXPECT_EQ(readRecord(path).version, "") << "a broken record reads as none";
}

}  // namespace
}  // namespace tolvo::setup
