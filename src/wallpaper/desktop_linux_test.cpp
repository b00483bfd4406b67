// The Linux wallpaper settings for real: the X root window of a private Xvfb (its background
// pixmap and _XROOTPMAP_ID), and GNOME's gsettings keys kept in a key file of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "platform/x11_include.h"
#include "platform/xvfb_env_test.h"

#include <X11/Xatom.h>

#include "base/scoped_env_test_util.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {
namespace {

namespace fs = std::filesystem;
using platform::testenv::Xvfb;

using Env = base::testing::ScopedEnv;

// One pixel's channels, 0 to 255. A failed read gives -1 in each, which equals no real colour.
struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Gives each test its own X connection and an empty state folder. The helpers look at the server
// from outside the code under test: what the root window shows, which pixmap it announces and
// whether a pixmap still exists.
class RootWallpaper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the display name set below and the connection opened with it depend on a
    // running Xvfb.
    ASSERT_TRUE(Xvfb::get().ok()) << "Xvfb did not start";
    ::setenv("DISPLAY", Xvfb::get().display().c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    // The process id keeps parallel runs apart. The code under test creates the inner folder
    // itself, so only its parent is cleared here.
    folder_ = fs::temp_directory_path() / ("tolvo-root-" + std::to_string(::getpid())) / "Tolvo";
    fs::remove_all(folder_.parent_path());
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, so the connection may still be null.
    if (dpy_) XCloseDisplay(dpy_);
    fs::remove_all(folder_.parent_path());
  }

  Rgb pixel(int x, int y) {
    // Reads the root window as painted, so it shows whether a new background was really drawn and
    // not only set.
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    unsigned long v = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    // Takes the pixel as 0xRRGGBB: 0x803010 gives 128, 48, 16.
    return {int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
  }
  unsigned long rootPixmap() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0, out = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_XROOTPMAP_ID", False), 0,
                       1, False, XA_PIXMAP, &type, &format, &n, &after, &data);
    // Xlib hands back 32-bit property items as unsigned longs, whatever the size of a long.
    // Without the property there is no item, and the result is 0, which is no valid pixmap.
    if (data && n == 1) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
  }
  static bool alive(unsigned long pm) {
    // On a connection of its own: an error here must not reach the test's connection.
    Display* d = XOpenDisplay(nullptr);
    // Xlib's default handler ends the process on an error, and asking for a freed pixmap is one.
    // The handler is shared by the whole process, so the old one is put back after XSync has
    // brought in any late error.
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window r;
    int x, y;
    unsigned w = 0, h, b, depth;
    // XGetGeometry waits for the server's reply and returns 0 when the id no longer names a
    // drawable.
    bool ok = XGetGeometry(d, pm, &r, &x, &y, &w, &h, &b, &depth) && w > 0;
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
    return ok;
  }
  // The user's wallpaper as a wallpaper program leaves it: a kept pixmap announced on the root.
  unsigned long userWallpaper(unsigned long colour) {
    Display* d = XOpenDisplay(nullptr);
    const int s = DefaultScreen(d);
    Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), unsigned(DisplayWidth(d, s)),
                              unsigned(DisplayHeight(d, s)), unsigned(DefaultDepth(d, s)));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XSetForeground(d, gc, colour);
    XFillRectangle(d, pm, gc, 0, 0, unsigned(DisplayWidth(d, s)), unsigned(DisplayHeight(d, s)));
    XFreeGC(d, gc);
    // Without this the server would free the pixmap when the connection closes below, and the root
    // would announce an id that no longer exists.
    XSetCloseDownMode(d, RetainPermanent);
    XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pm);
    // Setting a background does not repaint the window; clearing it does.
    XClearWindow(d, DefaultRootWindow(d));
    // Both names get the same id. A later test changes only the first, so that the two differ.
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
      XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), XA_PIXMAP, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&pm), 1);
    }
    XCloseDisplay(d);
    return pm;
  }

  Display* dpy_ = nullptr;
  fs::path folder_;
};

// Follows one pixmap at a time through two switches and one restore: user is kept throughout,
// first is freed by the second switch and second by the restore.
TEST_F(RootWallpaper, PlainShowsTheLogoPictureAndRestoreGivesTheUsersPixmapBack) {
  const unsigned long user = userWallpaper(0x803010);
  // Checks the setup itself, so that a later mismatch can be blamed on the switch.
  ASSERT_EQ(pixel(5, 5), (Rgb{0x80, 0x30, 0x10}));
  const int W = DisplayWidth(dpy_, 0), H = DisplayHeight(dpy_, 0);

  auto desk = systemDesktop();
  ASSERT_TRUE(Plain(*desk, folder_));
  // The plain colour, #0b2545, in a corner and in the opposite one: the picture must cover the
  // whole screen.
  EXPECT_EQ(pixel(5, 5), (Rgb{11, 37, 69}));
  EXPECT_EQ(pixel(W - 1, H - 1), (Rgb{11, 37, 69}));
  const unsigned long first = rootPixmap();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, user);
  LogoBox box = logoBox(W, H, 974, 780);
  int logo = 0;
  // Samples every fourth pixel of the middle row across the logo's box and counts those that
  // differ from the background.
  for (int x = box.x; x < box.x + box.w; x += 4) logo += pixel(x, H / 2) != Rgb{11, 37, 69};
  EXPECT_GT(logo, 0) << "the logo crosses the middle row";
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // Only the owner may enter the folder or read the state and picture files in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto name : {kStateFile, kPictureFile}) {
    ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Again (a second technician's request after a lost "off"): a new picture, the first freed.
  desk = systemDesktop("x11");
  ASSERT_TRUE(Plain(*desk, folder_));
  // Both are needed: a new id shows the picture was made again, and the old id being gone shows
  // that repeated switches do not pile up pixmaps in the server.
  EXPECT_NE(rootPixmap(), first);
  EXPECT_FALSE(alive(first));
  const unsigned long second = rootPixmap();

  desk = systemDesktop("x11");
  ASSERT_TRUE(Restore(*desk, folder_));
  // The user's pixmap and not first: the second switch must leave the state saved by the first one
  // in place, or its own picture would come back here.
  EXPECT_EQ(rootPixmap(), user);
  EXPECT_EQ(pixel(5, 5), (Rgb{0x80, 0x30, 0x10}));
  // The centre, inside the logo's area a moment ago, shows that the whole window was repainted.
  EXPECT_EQ(pixel(W / 2, H / 2), (Rgb{0x80, 0x30, 0x10}));
  EXPECT_TRUE(alive(user));
  EXPECT_FALSE(alive(second)) << "the plain picture is freed";
  EXPECT_FALSE(fs::exists(folder_ / kStateFile));
}

TEST_F(RootWallpaper, WithoutAUserPixmapRestoreGivesTheServersOwnBackground) {
  // Nothing announced: the server's background (black under this Xvfb) comes back.
  XSetWindowBackgroundPixmap(dpy_, DefaultRootWindow(dpy_), None);
  // Earlier tests share this server and may have left an announced pixmap behind, so the property
  // is removed explicitly.
  XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_XROOTPMAP_ID", False));
  XClearWindow(dpy_, DefaultRootWindow(dpy_));
  // The requests must have reached the server before the code under test looks at it.
  XSync(dpy_, False);
  // Read from the server rather than assumed, and compared again after the restore.
  const Rgb before = pixel(3, 3);
  auto desk = systemDesktop();
  ASSERT_TRUE(Plain(*desk, folder_));
  EXPECT_EQ(pixel(3, 3), (Rgb{11, 37, 69}));
  const unsigned long plain = rootPixmap();
  ASSERT_TRUE(Restore(*systemDesktop("x11"), folder_));
  // 0 means that the property is gone, as it was before the switch.
  EXPECT_EQ(rootPixmap(), 0u);
  EXPECT_EQ(pixel(3, 3), before);
  EXPECT_FALSE(alive(plain));
}

// A retained pixmap is usually freed with XKillClient, which disconnects the owner if it still
// runs. Here the owner of the announced pixmap is dpy_ itself, so such a call would take down this
// test's connection.
TEST_F(RootWallpaper, APixmapOfAProgramStillRunningIsNeverFreed) {
  const unsigned long user = userWallpaper(0x204060);
  ASSERT_TRUE(Plain(*systemDesktop(), folder_));
  // A desktop program still connected (this test's own connection) puts up its own picture,
  // announced only in _XROOTPMAP_ID, as such programs do.
  const int s = DefaultScreen(dpy_);
  Pixmap live =
      XCreatePixmap(dpy_, DefaultRootWindow(dpy_), 16, 16, unsigned(DefaultDepth(dpy_, s)));
  // ESETROOT_PMAP_ID is not touched, so from here on the two properties no longer name the same
  // pixmap.
  XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_XROOTPMAP_ID", False),
                  XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&live), 1);
  XSync(dpy_, False);
  ASSERT_TRUE(Restore(*systemDesktop("x11"), folder_));
  EXPECT_TRUE(alive(live)) << "the running program's pixmap (and the program) survive";
  EXPECT_EQ(rootPixmap(), user);
  // The test still owns this pixmap, as nothing else was allowed to free it.
  XFreePixmap(dpy_, live);
}

// Returns the value as GVariant text, so the expected strings below carry their single quotes. The
// tool inherits this process's environment and thus the backend and folder set there. An empty
// result means that it printed nothing.
std::string gsettingsGet(const std::string& key) {
  std::string cmd = "gsettings get org.gnome.desktop.background " + key;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(GnomeWallpaper, ThroughTheDesktopsOwnKeysAndBack) {
  // The exit code tells whether the schema exists; gsettings cannot read or write keys without
  // one.
  if (std::system("gsettings list-keys org.gnome.desktop.background >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "GNOME's background schema is not installed";
  }
  ASSERT_TRUE(Xvfb::get().ok());
  const fs::path home = fs::temp_directory_path() / ("tolvo-gnome-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("DISPLAY", Xvfb::get().display().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // The service starts the switch with a bare environment: the desktop's name comes from a
  // program the desktop started on the same display.
  ::unsetenv("XDG_CURRENT_DESKTOP");
  const std::string displayVar = "DISPLAY=" + Xvfb::get().display();
  // The program's whole environment: the display that the search must match and the desktop name
  // it should find. The list has to end with a null pointer.
  const char* sessionEnv[] = {displayVar.c_str(), "XDG_CURRENT_DESKTOP=ubuntu:GNOME", nullptr};
  const char* sleeper[] = {"sleep", "60", nullptr};
  pid_t desktopProgram = 0;
  ASSERT_EQ(posix_spawnp(&desktopProgram, "sleep", nullptr, nullptr, const_cast<char**>(sleeper),
                         const_cast<char**>(sessionEnv)),
            0);
  // Ends the sleeping program on every way out, including a failed assertion, which returns from
  // the test at once. The test also kills it earlier; the process id stays taken until waitpid
  // here, so the second kill cannot hit another process.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{desktopProgram};
  // GVariant text with its quotes. The apostrophe is percent-encoded, so it does not end the
  // string, and the double quotes in the command below keep the shell from removing the single
  // ones.
  const std::string userPic = "'file:///home/ana/it%27s%20me.jpg'";
  ASSERT_EQ(std::system(("gsettings set org.gnome.desktop.background picture-uri \"" + userPic +
                         "\" && gsettings set org.gnome.desktop.background primary-color "
                         "\"'#336699'\"")
                            .c_str()),
            0);
  // A folder with a quote and a space: the key's text is quoted for the settings, not a shell.
  ::setenv("XDG_DATA_HOME", (home / "ana's data").c_str(), 1);
  const fs::path folder = stateFolder();
  // Checked before the switch, so that the files go to the test's own folder.
  ASSERT_EQ(folder, home / "ana's data" / "Tolvo");
  ASSERT_TRUE(Plain());
  // In the address the apostrophe becomes %27 and the space %20, while the folder on disk keeps
  // both.
  EXPECT_EQ(gsettingsGet("picture-uri"),
            "'file://" + (home / "ana%27s%20data/Tolvo/fondo-tolvo.png").string() + "'");
  EXPECT_EQ(gsettingsGet("primary-color"), "'#0b2545'");
  EXPECT_EQ(gsettingsGet("picture-options"), "'zoom'");
  // Must be read before Restore(), which removes the file.
  auto kept = savedFromJson([&] {
    std::ifstream in(folder / kStateFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->desktop, "gnome");
  // The user's #336699 with red in the lowest byte: 0x33 + 0x6600 + 0x990000.
  EXPECT_EQ(kept->color, 0x996633u);

  ::kill(desktopProgram, SIGKILL);  // the state file says where the values came from
  ASSERT_TRUE(Restore());
  EXPECT_FALSE(fs::exists(folder / kStateFile));
  // The same text as was set, escapes included: the saved value goes back without being decoded
  // and encoded again.
  EXPECT_EQ(gsettingsGet("picture-uri"), userPic);
  EXPECT_EQ(gsettingsGet("primary-color"), "'#336699'");
  ::unsetenv("GSETTINGS_BACKEND");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(home);
}

// Xfce keeps one picture per monitor and workspace. xfconf-query here is a stand-in on PATH
// that keeps the channel's properties in a file, one "name=value" a line, and answers as the
// real tool does: -l lists the names, -p reads one, -p with -s writes one.
TEST(XfceWallpaper, EveryBackdropGetsThePictureAndItsOwnBack) {
  const fs::path dir = fs::temp_directory_path() / ("tolvo-xfce-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  const fs::path store = dir / "xfce4-desktop";
  {
    // The surrounding block closes the file before it is run: Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream tool(dir / "bin" / "xfconf-query");
    tool << R"(#!/bin/sh
[ "$1" = -c ] && [ "$2" = xfce4-desktop ] || exit 1
case "$3" in
  -l) cut -d= -f1 "$STORE" ;;
  -p) if [ "$5" = -s ]; then
        grep -q "^$4=" "$STORE" || exit 1
        grep -v "^$4=" "$STORE" > "$STORE.new"; printf '%s=%s\n' "$4" "$6" >> "$STORE.new"
        mv "$STORE.new" "$STORE"
      else
        grep "^$4=" "$STORE" | cut -d= -f2- | grep . || exit 1
      fi ;;
  *) exit 1 ;;
esac
)";
  }
  // A new file has no execute permission, and without it the PATH search would not run this one.
  fs::permissions(dir / "bin" / "xfconf-query", fs::perms::owner_all);
  // Accented letters and a space show that the paths pass through the tool's arguments and the
  // state file unchanged.
  const std::string user0 = "/home/ana/Imágenes/río.jpg", user1 = "/home/ana/otra foto.png";
  std::ofstream(store) << "/backdrop/screen0/monitor0/workspace0/last-image=" << user0 << "\n"
                       << "/backdrop/screen0/monitor0/workspace0/image-style=5\n"
                       << "/backdrop/screen0/monitorVGA-1/workspace1/last-image=" << user1 << "\n"
                       << "/backdrop/screen0/monitorVGA-1/workspace1/image-style=3\n"
                       << "/backdrop/single-workspace-mode=true\n";
  // Splits each line at its first '=', so a value may contain more of them. The map makes the
  // order of lines irrelevant, which matters because the tool moves a rewritten property to the
  // end of the file.
  auto read = [&] {
    std::map<std::string, std::string> out;
    std::ifstream in(store);
    for (std::string line; std::getline(in, line);) {
      out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return out;
  };
  const auto before = read();

  ASSERT_TRUE(Xvfb::get().ok());
  // The test's folder comes first, so its xfconf-query is found before an installed one; the rest
  // of PATH still supplies cut, grep and mv.
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  // The name is in capitals, as the desktop sets it, so finding the Xfce backend also depends on
  // the lower-casing.
  Env p("PATH", path.c_str()), s("STORE", store.c_str()), d("XDG_CURRENT_DESKTOP", "XFCE"),
      x("DISPLAY", Xvfb::get().display().c_str());
  const fs::path folder = dir / "Tolvo";
  ASSERT_TRUE(Plain(*systemDesktop(), folder));
  auto during = read();
  const std::string pic = (folder / kPictureFile).string();
  EXPECT_EQ(during["/backdrop/screen0/monitor0/workspace0/last-image"], pic);
  EXPECT_EQ(during["/backdrop/screen0/monitorVGA-1/workspace1/last-image"], pic);
  EXPECT_EQ(during["/backdrop/screen0/monitor0/workspace0/image-style"], "5");
  // Listed by the tool but neither a picture nor a style under a monitor, so the switch must pass
  // it over.
  EXPECT_EQ(during["/backdrop/single-workspace-mode"], "true") << "left alone";

  Env none("XDG_CURRENT_DESKTOP", nullptr);
  // The backend is chosen by the kept name alone, as in a restore started without the session's
  // variables.
  ASSERT_TRUE(Restore(*systemDesktop("xfce"), folder));
  // Compares the whole store, so each backdrop must have its own picture and style again, such as
  // style 3 on the second monitor.
  EXPECT_EQ(read(), before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::wallpaper
