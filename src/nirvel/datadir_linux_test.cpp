/*
 * Runs SecureDataDir against the real Linux file system and checks modes, owners and symbolic
 * links. The folder tests point the program data at a ScopedProgramData root, plant or alter
 * something at the base or at Nirvel beneath it, call SecureDataDir, then look at both the folder
 * it returns and any entry renamed with the ".no-confiable-" marker. A renamed entry lands beside
 * the original: in pd.root() for the base, in pd.base() for Nirvel. The cases that need chown skip
 * unless the process is root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nirvel/datadir.h"
#include "nirvel/test_support.h"

namespace tolvo::nirvel {
namespace {

namespace fs = std::filesystem;

// Uses lstat, not stat, so a symbolic link left in place is reported as a link and not as the
// folder it points to. A failed call is recorded but does not stop the test.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 040700
// for a folder becomes 0700.
unsigned modeOf(const std::string& path) {
  return lstatOf(path).st_mode & 07777;
}

// Matches by prefix because the rest of the name is a timestamp that the test cannot know
// beforehand.
std::vector<fs::path> aside(const std::string& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(SecureDataDirLinux, NewFoldersGetTheirModes) {
  testing::ScopedProgramData pd;
  ::umask(022);
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(modeOf(pd.base()), 0755u);
  EXPECT_EQ(modeOf(*dir), 0700u);
  EXPECT_EQ(lstatOf(*dir).st_uid, ::geteuid());
}

TEST(SecureDataDirLinux, WidenedModesAreRepaired) {
  testing::ScopedProgramData pd;
  ASSERT_TRUE(SecureDataDir("Nirvel"));
  ASSERT_EQ(::chmod(pd.base().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((pd.base() + "/Nirvel").c_str(), 0777), 0);
  std::ofstream(pd.base() + "/Nirvel/config.json") << "{}";

  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(modeOf(pd.base()), 0755u);
  EXPECT_EQ(modeOf(*dir), 0700u);
  EXPECT_TRUE(fs::exists(*dir + "/config.json"));  // repaired in place, not moved aside
  EXPECT_TRUE(aside(pd.base(), "Nirvel.no-confiable-").empty());
}

TEST(SecureDataDirLinux, SymlinkInPlaceOfFolderIsMovedAsideAndTargetUntouched) {
  testing::ScopedProgramData pd;
  // An empty level secures the base alone, which leaves the name Nirvel free for the link planted
  // below.
  ASSERT_TRUE(SecureDataDir(""));
  std::string target = pd.root() + "/objetivo";
  fs::create_directory(target);
  // The wide mode is a marker: a chmod that followed the link would narrow it to 0700 and fail the
  // 0777 check at the end.
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  std::ofstream(target + "/dentro") << "x";
  ASSERT_EQ(::symlink(target.c_str(), (pd.base() + "/Nirvel").c_str()), 0);

  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  struct stat st = lstatOf(*dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(fs::is_empty(*dir));

  auto moved = aside(pd.base(), "Nirvel.no-confiable-");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(moved[0]));
  EXPECT_EQ(fs::read_symlink(moved[0]), target);
  EXPECT_EQ(modeOf(target), 0777u);
  EXPECT_TRUE(fs::exists(target + "/dentro"));
}

TEST(SecureDataDirLinux, SymlinkAsBaseIsMovedAside) {
  testing::ScopedProgramData pd;
  std::string target = pd.root() + "/objetivo";
  fs::create_directory(target);
  ASSERT_EQ(::symlink(target.c_str(), pd.base().c_str()), 0);
  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_FALSE(fs::is_symlink(pd.base()));
  // Nirvel had to be created in a fresh base; if the link had been followed, it would appear
  // inside the target.
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(aside(pd.root(), "Tolvo.no-confiable-").size(), 1u);
}

TEST(SecureDataDirLinux, FolderOfAnotherUserIsMovedAsideWithItsContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para dar la carpeta a otro usuario";
  testing::ScopedProgramData pd;
  ASSERT_TRUE(SecureDataDir(""));
  std::string planted = pd.base() + "/Nirvel";
  fs::create_directory(planted);
  std::ofstream(planted + "/config.json") << "{\"Secret\":\"robado\"}";
  // Here the process runs as root, so 12345 is neither user 0 nor the process's own user.
  ASSERT_EQ(::chown(planted.c_str(), 12345, 12345), 0);

  auto dir = SecureDataDir("Nirvel");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(lstatOf(*dir).st_uid, 0u);
  EXPECT_TRUE(fs::is_empty(*dir));
  auto moved = aside(pd.base(), "Nirvel.no-confiable-");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(lstatOf(moved[0].string()).st_uid, 12345u);
  EXPECT_TRUE(fs::exists(moved[0] / "config.json"));
}

TEST(SecureDataDirLinux, BaseOfAnotherUserIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para dar la carpeta a otro usuario";
  testing::ScopedProgramData pd;
  fs::create_directory(pd.base());
  ASSERT_EQ(::chown(pd.base().c_str(), 12345, 12345), 0);
  auto dir = SecureDataDir("");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(lstatOf(pd.base()).st_uid, 0u);
  EXPECT_EQ(aside(pd.root(), "Tolvo.no-confiable-").size(), 1u);
}

TEST(SecureDataDirLinux, TrustedOwners) {
  EXPECT_TRUE(isTrustedOwner("0"));
  EXPECT_TRUE(isTrustedOwner(std::to_string(::geteuid())));
  EXPECT_FALSE(isTrustedOwner("12345"));
  EXPECT_FALSE(isTrustedOwner(""));
}

TEST(SecureDataDirLinux, FallsBackToVarLib) {
  testing::ScopedProgramData pd;
  // An unset variable and an empty one must give the same fallback.
  testing::setProgramData(std::nullopt);
  EXPECT_EQ(BaseDataDir().value(), "/var/lib/Tolvo");
  testing::setProgramData("");
  EXPECT_EQ(BaseDataDir().value(), "/var/lib/Tolvo");
  EXPECT_EQ(ExePath(), "/opt/tolvo-nirvel/tolvo-nirvel");
}

}  // namespace
}  // namespace tolvo::nirvel
