#include <windows.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/text.h"
#include "files/names.h"
#include "files/userfiles.h"

namespace tolvo::files {
namespace {

namespace fs = std::filesystem;

TEST(FileRootsWin, DrivesWithSizesAndTheSystemDrive) {
  auto roots = fileRoots();
  bool sawC = false;
  for (const auto& r : roots) {
    EXPECT_TRUE(r.kind == "folder" || r.kind == "drive") << r.name;
    EXPECT_EQ(base::toLowerAscii(r.path).find("\\systemprofile"), std::string::npos) << r.path;
    if (r.kind == "drive") {
      ASSERT_EQ(r.name.size(), 2u);
      EXPECT_EQ(r.path, r.name + "\\");
      EXPECT_GE(r.total, r.free);
      if (r.name == "C:") {
        sawC = true;
        EXPECT_GT(r.total, 0);
      }
    }
  }
  EXPECT_TRUE(sawC);
  // The known folders come first, drives next, "Usuarios" last.
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.back().name, "Usuarios");
  EXPECT_EQ(roots.back().kind, "folder");
}

TEST(HiddenFileWin, HiddenOrSystemAttributes) {
  auto dir = fs::temp_directory_path() / ("tolvo-hidden-" + newID());
  fs::create_directories(dir);
  for (auto name : {"plain.txt", "hidden.txt", "system.txt"}) std::ofstream(dir / name) << "x";
  ::SetFileAttributesW((dir / "hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW((dir / "system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM);
  EXPECT_FALSE(hiddenFile(fs::directory_entry(dir / "plain.txt")));
  EXPECT_TRUE(hiddenFile(fs::directory_entry(dir / "hidden.txt")));
  EXPECT_TRUE(hiddenFile(fs::directory_entry(dir / "system.txt")));
  for (auto name : {"hidden.txt", "system.txt"}) ::SetFileAttributesW((dir / name).c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(dir);
}

TEST(IsProtectedWin, CaseDoesNotMatter) {
  auto dir = fs::temp_directory_path() / ("tolvo-prot-" + newID());
  fs::create_directories(dir / "Datos" / "logs");
  EXPECT_TRUE(isProtected(dir / "datos" / "LOGS", dir / "Datos"));
  EXPECT_FALSE(isProtected(dir, dir / "Datos"));
  fs::remove_all(dir);
}

TEST(OSNameWin, ReadsTheRegistry) {
  auto name = osName();
  EXPECT_NE(name.find("Windows"), std::string::npos) << name;
}

}  // namespace
}  // namespace tolvo::files

namespace tolvo::files {
namespace {

// Wine may or may not hand out the user's token; either way the action runs only when the
// impersonation took, and the caller's thread never carries the user's token afterwards.
TEST(AsSessionUserWin, RunsOnlyWhenImpersonatedAndLeavesTheCallerAlone) {
  bool ran = false;
  bool hadToken = false;
  auto st = asSessionUser([&] {
    ran = true;
    HANDLE t = nullptr;
    hadToken = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &t) != 0;
    if (t) ::CloseHandle(t);
    return base::ok();
  });
  if (st) {
    EXPECT_TRUE(ran);
    EXPECT_TRUE(hadToken);
  } else {
    EXPECT_FALSE(ran);
    EXPECT_NE(st.error().text().find("no hay ningún usuario con la sesión iniciada en este equipo"),
              std::string::npos)
        << st.error().text();
  }
  HANDLE mine = nullptr;
  EXPECT_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &mine));
  if (mine) ::CloseHandle(mine);
}

}  // namespace
}  // namespace tolvo::files
