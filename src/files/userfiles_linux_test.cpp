#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/fake_channel.h"
#include "files/names.h"
#include "files/transfer.h"
#include "files/userfiles.h"

namespace tolvo::files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::uint32_t kNobody = 65534;

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("tolvo-userfiles-" + newID())) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(MountInfo, DrivesAreWholeDiskAndNetworkFileSystems) {
  const char* text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "24 22 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
      "25 22 8:17 / /media/ana/MI\\040USB rw,nosuid - exfat /dev/sdb1 rw\n"
      "26 22 259:2 /home/ana/x /srv/x rw - ext4 /dev/nvme0n1p2 rw\n"
      "27 22 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
      "28 22 0:25 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "29 22 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
      "30 22 0:60 / /tmp/x rw - overlay overlay rw\n"
      "garbage line\n";
  auto mounts = parseMountInfo(text);
  ASSERT_EQ(mounts.size(), 9u);
  EXPECT_EQ(mounts[3].mountPoint, "/media/ana/MI USB");
  EXPECT_EQ(mounts[3].fsType, "exfat");
  EXPECT_EQ(mounts[3].source, "/dev/sdb1");
  std::vector<std::string> drives;
  for (const auto& m : mounts) {
    if (isDriveMount(m)) drives.push_back(m.mountPoint);
  }
  EXPECT_THAT(drives, ::testing::ElementsAre("/", "/media/ana/MI USB", "/mnt/nas"));
}

TEST(UserDirs, ParsedWithHomeExpanded) {
  auto d = parseUserDirs(
      "# comment\n"
      "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
      "XDG_DOWNLOAD_DIR=\"/srv/descargas\"\n"
      "XDG_MUSIC_DIR=\"relative\"\n"
      "XDG_PICTURES_DIR=\"$HOME/Im\\\"genes\"\n"
      "broken\n",
      "/home/ana");
  EXPECT_EQ(d["XDG_DESKTOP_DIR"], "/home/ana/Escritorio");
  EXPECT_EQ(d["XDG_DOWNLOAD_DIR"], "/srv/descargas");
  EXPECT_EQ(d["XDG_PICTURES_DIR"], "/home/ana/Im\"genes");
  EXPECT_EQ(d.count("XDG_MUSIC_DIR"), 0u);
}

TEST(ReadSmallFile, RefusesFifosDevicesAndBigFiles) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);
  auto fifo = readSmallFile(t.path / "fifo", 100);  // must not wait for a writer
  EXPECT_FALSE(fifo);
  std::ofstream(t.path / "real") << "abc";
  fs::create_symlink(t.path / "real", t.path / "link");
  EXPECT_EQ(readSmallFile(t.path / "link", 100).value(), "abc");
  fs::create_symlink("/dev/zero", t.path / "device");
  EXPECT_FALSE(readSmallFile(t.path / "device", 100));
  fs::create_symlink(t.path / "fifo", t.path / "to-fifo");
  EXPECT_FALSE(readSmallFile(t.path / "to-fifo", 100));
  EXPECT_EQ(readSmallFile(t.path / "real", 100).value(), "abc");
  EXPECT_THAT(readSmallFile(t.path / "real", 2).error().text(), HasSubstr("demasiado grande"));
}

// The user's folders from user-dirs.dirs, each only when it is his: one inside his home, one of
// his own elsewhere, and not the folder of another user a planted line points at.
TEST(FileRoots, UserFoldersOnlyTheUsersOwn) {
  TempDir t;
  auto home = t.path / "ana";
  auto other = t.path / "bob";
  auto shared = t.path / "compartida";
  for (const auto& d : {home / ".config", home / "Escritorio", home / "Imágenes", other, shared}) {
    fs::create_directories(d);
  }
  const std::uint32_t me = 4242;
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), me, me), 0);
    ASSERT_EQ(::chown(other.c_str(), me + 1, me + 1), 0);
  } else {
    GTEST_SKIP() << "needs root to give the folders their owners";
  }
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
      << "XDG_DOCUMENTS_DIR=\"" << shared.string() << "\"\n"
      << "XDG_DOWNLOAD_DIR=\"" << other.string() << "\"\n"
      << "XDG_PICTURES_DIR=\"$HOME/Imágenes\"\n";
  ::unsetenv("XDG_CONFIG_HOME");
  auto roots = linuxFileRoots(home, me, "", t.path);
  std::vector<std::string> got;
  for (const auto& r : roots) got.push_back(r.name + "=" + r.path + ":" + r.kind);
  EXPECT_THAT(got, ::testing::ElementsAre("Escritorio=" + (home / "Escritorio").string() + ":folder",
                                          "Documentos=" + shared.string() + ":folder",
                                          "Imágenes=" + (home / "Imágenes").string() + ":folder",
                                          "Usuarios=" + t.path.string() + ":folder"));
}

TEST(UserOwnsFolder, InsideTheHomeOrHisOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folders their owners";
  TempDir t;
  auto home = t.path / "ana";
  auto bob = t.path / "bob";
  auto mine = t.path / "mia";
  for (const auto& d : {home, bob, mine}) fs::create_directories(d);
  ASSERT_EQ(::chown(mine.c_str(), 4242, 4242), 0);
  fs::create_symlink(bob, home / "atajo");
  struct Case {
    fs::path dir;
    bool want;
  } cases[] = {
      {home / "Descargas", true},          // not made yet, inside the home
      {home, false},                       // the home itself names no folder
      {mine, true},                        // his own, elsewhere
      {bob / "Downloads", false},          // another user's home
      {home / "atajo", false},             // a link out of the home
      {home / ".." / "bob", false},
  };
  for (const auto& c : cases) EXPECT_EQ(userOwnsFolder(c.dir, home, 4242), c.want) << c.dir;
}

TEST(FileRoots, TheRootFileSystemIsADriveWithItsSizes) {
  auto mounts = readSmallFile("/proc/self/mountinfo", 4 << 20);
  ASSERT_TRUE(mounts);
  auto roots = linuxFileRoots("", 0, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "/nonexistent");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path, "/");
  EXPECT_EQ(roots[0].kind, "drive");
  EXPECT_GT(roots[0].total, 0);
  EXPECT_GE(roots[0].total, roots[0].free);
  auto j = nlohmann::json(roots[0]);
  EXPECT_FALSE(j.contains("label"));
}

TEST(HiddenFile, DotNames) {
  EXPECT_TRUE(hiddenFile(fs::directory_entry("/x/.profile")));
  EXPECT_FALSE(hiddenFile(fs::directory_entry("/x/profile")));
}

TEST(IsProtected, ResolvedPathsAgainstTheDataFolder) {
  TempDir t;
  auto data = t.path / "datos";
  fs::create_directories(data / "sub");
  fs::create_directories(t.path / "datos-no");
  fs::create_symlink(data / "sub", t.path / "atajo");
  EXPECT_TRUE(isProtected(data, data));
  EXPECT_TRUE(isProtected(data / "sub" / "x.log", data));
  EXPECT_TRUE(isProtected(t.path / "atajo", data));
  EXPECT_TRUE(isProtected(t.path / "datos-no" / ".." / "datos" / "sub", data));
  EXPECT_FALSE(isProtected(t.path / "datos-no", data));
  EXPECT_FALSE(isProtected(t.path, data));
}

// As root, a file received for the display's user is created and stored with his identity, in
// a folder of his; a folder he may not write into stays closed to the transfer.
TEST(AsUser, ReceivedFileBelongsToTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  auto downloads = t.path / "nobody" / "Descargas" / "Tolvo";
  fs::create_directories(t.path / "nobody");
  ASSERT_EQ(::chown((t.path / "nobody").c_str(), kNobody, kNobody), 0);
  ::chmod(t.path.c_str(), 0755);
  auto ch = std::make_shared<MemoryChannel>();
  TransferHooks h;
  h.downloadsDir = downloads;
  h.asUser = [](const std::function<base::Status()>& f) { return asUserOnThread(kNobody, kNobody, f); };
  FileTransfer tr(h, ch);
  tr.onMessage(false, encodeFileCtl({.t = "start", .id = "1", .name = "hola.txt", .size = 4}));
  tr.onMessage(true, "hola");
  tr.onMessage(false, encodeFileCtl({.t = "end", .id = "1"}));
  auto r = ch->controls();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].t, "saved") << r[0].msg;
  struct stat st{};
  ASSERT_EQ(::stat((downloads / "hola.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  ASSERT_EQ(::stat(downloads.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  // root's own 0700 folder: the user's identity has no way in.
  auto closed = t.path / "root-only";
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  h.downloadsDir = closed / "Tolvo";
  auto ch2 = std::make_shared<MemoryChannel>();
  FileTransfer tr2(h, ch2);
  tr2.onMessage(false, encodeFileCtl({.t = "start", .id = "2", .name = "x.txt", .size = 1}));
  auto r2 = ch2->controls();
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].t, "error");
  EXPECT_THAT(r2[0].msg, HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::exists(closed / "Tolvo"));
  // The caller's own thread kept root's identity.
  std::ofstream(closed / "still-root") << "x";
  EXPECT_TRUE(fs::exists(closed / "still-root"));
}

}  // namespace
}  // namespace tolvo::files
