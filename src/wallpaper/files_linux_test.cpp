// Where the state lives on Linux and the owner-only rights of its folder and files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/scoped_env_test_util.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {
namespace {

namespace fs = std::filesystem;

using Env = base::testing::ScopedEnv;

TEST(WallpaperFolder, UserDataFolderElseThisUsersTemporaryOne) {
  const fs::path tmp = fs::temp_directory_path();
  const std::string mine = "Tolvo-" + std::to_string(::geteuid());
  const fs::path home = tmp / ("tolvo-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const std::string h = home.string();
  struct Case {
    const char* data;
    const char* home;
    fs::path want;
  } cases[] = {
      {"/srv/datos", h.c_str(), "/srv/datos/Tolvo"},
      {nullptr, h.c_str(), home / ".local/share/Tolvo"},
      {"relativa", h.c_str(), home / ".local/share/Tolvo"},  // not absolute: not a place
      {nullptr, "/nonexistent", tmp / mine},                 // an account without a home
      {nullptr, nullptr, tmp / mine},
  };
  for (const auto& c : cases) {
    Env d("XDG_DATA_HOME", c.data), e("HOME", c.home);
    EXPECT_EQ(stateFolder(), c.want) << (c.data ? c.data : "-") << " " << (c.home ? c.home : "-");
  }
  fs::remove_all(home);
}

TEST(WallpaperFolder, OwnerOnlyRightsAndNoFollowing) {
  const fs::path root = fs::temp_directory_path() / ("tolvo-folder-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct stat st {};

  // A folder that exists with open rights is closed; files are written 0600 under any umask.
  const fs::path open = root / "abierta";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  const mode_t old = ::umask(0);
  ASSERT_TRUE(makeOwnerFolder(open));
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(writeOwnerFile(open / "f", bytes));
  ::umask(old);
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((open / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link in place of the folder is refused; a link in place of a file is replaced, and what
  // it pointed at stays as it was.
  fs::create_directory_symlink(open, root / "enlace");
  EXPECT_FALSE(makeOwnerFolder(root / "enlace"));
  std::ofstream(root / "ajeno") << "intacto";
  fs::create_symlink(root / "ajeno", open / "g");
  ASSERT_TRUE(writeOwnerFile(open / "g", bytes));
  EXPECT_FALSE(fs::is_symlink(open / "g"));
  std::ifstream in(root / "ajeno");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "intacto");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvo::wallpaper
