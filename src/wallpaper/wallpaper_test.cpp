// The plain desktop's portable half: the holders' count, the picture's layout and resampling,
// PNG, and the state kept while the plain desktop is shown, against a desktop of records.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "wallpaper/ref.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {
namespace {

namespace fs = std::filesystem;

// Ref counts its holders and runs the callback just when the count leaves zero and when it comes
// back to it. Of three acquires the first reports true, and of three releases the third reports
// false. The releases at a count of zero, before and after, must not report or drive the count
// negative.
TEST(WallpaperRef, FirstHolderSwitchesOnAndLastOneOff) {
  std::vector<bool> calls;
  Ref ref([&](bool on) { calls.push_back(on); });
  ref.release();  // no holder: nothing
  EXPECT_TRUE(calls.empty());
  for (int i = 0; i < 3; ++i) ref.acquire();
  EXPECT_EQ(calls, (std::vector<bool>{true}));
  for (int i = 0; i < 3; ++i) ref.release();
  ref.release();
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// Each thread makes 2000 pairs, so the callback runs between 2 and 8000 times, depending on how
// often the two holds overlap. Whatever the interleaving, the reports must alternate, starting
// with true and ending with false; two equal neighbours would mean that a switch was lost or
// reported out of order.
TEST(WallpaperRef, TwoHoldersOnThreadsSwitchInPairs) {
  std::mutex mu;
  std::vector<bool> calls;
  Ref ref([&](bool on) {
    // This lock keeps the vector whole but puts the calls in no order; the alternation checked
    // below has to come from Ref.
    std::lock_guard lock(mu);
    calls.push_back(on);
  });
  auto holder = [&] {
    for (int i = 0; i < 2000; ++i) {
      ref.acquire();
      ref.release();
    }
  };
  std::thread a(holder), b(holder);
  // Both threads must end before calls is read without the lock.
  a.join();
  b.join();
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls.size() % 2, 0u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0) << i;
}

// The expected boxes fit a height of three tenths of the picture, a width capped at eight tenths,
// the logo's proportions kept and fractions cut off. For 1920 x 1080: height 324, width 324 * 974
// / 780 = 404, left edge (1920 - 404) / 2 = 758, top (1080 - 324) / 2 = 378. For 400 x 2000 the
// height of 600 would need a width of 749, so the width becomes 320 and the height 256.
TEST(WallpaperLayout, LogoSizeAndPlace) {
  struct Case {
    int w, h;
    LogoBox want;
  } cases[] = {
      {1920, 1080, {758, 378, 404, 324}},
      {400, 2000, {40, 872, 320, 256}},  // narrow and tall: the width cap decides
      {3840, 2160, {1515, 756, 809, 648}},
      {40, 30, {14, 10, 11, 9}},  // small, still above 7 pixels a side
      {9, 1000, {}},              // capped to 7 pixels wide: no logo
      {20, 20, {}},               // six pixels high: no logo
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logoBox(c.w, c.h, 974, 780), c.want) << c.w << "x" << c.h;
  }
}

// Both limits are inclusive: 320 x 240 and 16384 x 16384 pass unchanged. One side out of range
// replaces both, without clamping: 319 x 600 gives 1920 x 1080, not 320 x 600.
TEST(WallpaperLayout, PictureSizeLimits) {
  struct Case {
    int w, h;
    Size want;
  } cases[] = {
      {1920, 1080, {1920, 1080}}, {320, 240, {320, 240}},   {16384, 16384, {16384, 16384}},
      {319, 600, {1920, 1080}},   {800, 239, {1920, 1080}}, {16385, 900, {1920, 1080}},
      {0, 0, {1920, 1080}},       {-5, 1000, {1920, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(pictureSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// The bytes are rows from the top, four per pixel in the order red, green, blue, alpha. The length
// isn't checked here, so a case must supply w * h * 4 of them.
Picture pic(int w, int h, std::vector<std::uint8_t> rgba) {
  return {w, h, std::move(rgba)};
}

TEST(WallpaperResample, KnownInputsGiveKnownPremultipliedOutput) {
  struct Case {
    const char* what;
    Picture in;
    int w, h;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"halving: an opaque red beside a transparent blue averages to half-covered red",
       pic(2, 1, {255, 0, 0, 255, 0, 0, 255, 0}),
       1,
       1,
       {128, 0, 0, 128}},
      {"three to two: area weights of two thirds and one third",
       pic(3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}),
       2,
       1,
       {30, 30, 30, 255, 150, 150, 150, 255}},
      {"enlarging repeats the nearest source to the left",
       pic(2, 1, {10, 20, 30, 255, 200, 100, 50, 255}),
       4,
       1,
       {10, 20, 30, 255, 10, 20, 30, 255, 200, 100, 50, 255, 200, 100, 50, 255}},
      {"vertical pass: half-transparent white over transparent",
       pic(1, 2, {255, 255, 255, 128, 0, 0, 0, 0}),
       1,
       1,
       {64, 64, 64, 64}},
      {"both axes at once: a 2 x 2 block to one pixel",
       pic(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}),
       1,
       1,
       {128, 128, 128, 255}},
      {"premultiplied before scaling: opaque channels are weighted by coverage",
       pic(2, 1, {200, 200, 200, 255, 100, 100, 100, 51}),
       1,
       1,
       {110, 110, 110, 153}},
  };
  for (const auto& c : cases) {
    Picture out = resample(c.in, c.w, c.h);
    EXPECT_EQ(out.width, c.w) << c.what;
    EXPECT_EQ(out.height, c.h) << c.what;
    EXPECT_EQ(out.rgba, c.want) << c.what;
  }
}

// There is no bounds check; x and y must lie inside the picture. The cast to size_t comes first so
// that the whole offset is computed in that type.
std::array<std::uint8_t, 4> at(const Picture& p, int x, int y) {
  const std::uint8_t* q = &p.rgba[(std::size_t(y) * p.width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

TEST(WallpaperCompose, DarkBlueWithTheLogoInsideItsBoxOnly) {
  const std::array<std::uint8_t, 4> bg{11, 37, 69, 255};
  // The three sizes take the three ways through logoBox: height decides, the width cap decides,
  // and no logo at all.
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{400, 2000}, std::pair{20, 20}}) {
    auto p = Compose(w, h);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->width, w);
    ASSERT_EQ(p->height, h);
    auto logo = decodePNG(logoPNG());
    ASSERT_TRUE(logo);
    // The box is computed again from the decoded logo's own size, so this test follows the logo if
    // its dimensions change.
    const LogoBox box = logoBox(w, h, logo->width, logo->height);
    int changed = 0, outside = 0, translucent = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto v = at(*p, x, y);
        if (v[3] != 255) ++translucent;
        // A logo pixel that blends to exactly the background counts as neither changed nor
        // outside. That is why the check below asks for more than a tenth of the box and not all
        // of it: for 404 x 324, more than 13089 pixels.
        if (v == bg) continue;
        bool in = x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h;
        (in ? changed : outside)++;
      }
    }
    EXPECT_EQ(outside, 0) << w << "x" << h;
    EXPECT_EQ(translucent, 0) << w << "x" << h;
    if (box.w > 0) {
      EXPECT_GT(changed, box.w * box.h / 10) << w << "x" << h << ": the logo is drawn";
    } else {
      EXPECT_EQ(changed, 0) << "no logo on a picture this small";
    }
  }
  EXPECT_FALSE(Compose(0, 10));
}

// The zlib header of the first IDAT chunk: 0x78 0x01 is deflate at the fastest level.
std::pair<int, int> zlibHeader(const std::vector<std::uint8_t>& png) {
  // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, the data and 4
  // of checksum, hence the step of 12 + len. The loop condition also keeps the two header bytes at
  // i + 8 and i + 9 inside the vector.
  for (std::size_t i = 8; i + 12 <= png.size();) {
    std::uint32_t len =
        std::uint32_t(png[i]) << 24 | png[i + 1] << 16 | png[i + 2] << 8 | png[i + 3];
    if (std::string(png.begin() + long(i) + 4, png.begin() + long(i) + 8) == "IDAT") {
      return {png[i + 8], png[i + 9]};
    }
    i += 12 + len;
  }
  // No IDAT chunk found; no byte can equal -1, so the comparison in the test fails.
  return {-1, -1};
}

TEST(WallpaperPNG, EncodesLosslesslyAtTheFastestLevel) {
  Picture p{5, 3, {}};
  // The 60 bytes all differ, and alpha varies too (the first pixel is 11, 48, 85, 122). Swapped
  // channels, shifted rows or premultiplied colours would therefore show in the comparison.
  for (int i = 0; i < 5 * 3 * 4; ++i) p.rgba.push_back(std::uint8_t(i * 37 + 11));
  auto png = EncodePNG(p);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  EXPECT_EQ(zlibHeader(*png), (std::pair{0x78, 0x01}));
  auto back = decodePNG(*png);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->rgba, p.rgba);

  // A 4 x 4 picture needs 64 bytes, so the encoder must refuse these 10 instead of reading past
  // them.
  EXPECT_FALSE(EncodePNG(Picture{4, 4, std::vector<std::uint8_t>(10)})) << "short pixel data";
  std::vector<std::uint8_t> broken(png->begin(), png->begin() + long(png->size() / 2));
  EXPECT_FALSE(decodePNG(broken));
  EXPECT_FALSE(decodePNG({}));
}

TEST(WallpaperPNG, TheCarriedLogoIsRGBA974By780) {
  auto logo = decodePNG(logoPNG());
  ASSERT_TRUE(logo) << logo.error().text();
  EXPECT_EQ(logo->width, 974);
  EXPECT_EQ(logo->height, 780);
  int transparent = 0;
  // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4.
  for (std::size_t i = 3; i < logo->rgba.size(); i += 4) transparent += logo->rgba[i] == 0;
  EXPECT_GT(transparent, 0) << "the logo has a transparent surround to blend";
}

// ---- The state kept while the plain desktop shows --------------------------------------------

// A desktop of records: what it shows changes with apply and restore.
class FakeDesktop final : public Desktop {
 public:
  // current() reports this and apply() overwrites it, as a real desktop would. Code that asked
  // again after apply() would get the plain picture back as if it were the user's.
  Saved shown{"C:\\Users\\ana\\Fotos\\playa.jpg", 0x00112233, {}, {}};
  std::string picture;  // what apply last showed
  std::vector<std::string> calls;
  Size size{1280, 720};

  Saved current() override {
    calls.push_back("current");
    return shown;
  }
  Size screen() override { return size; }
  base::Status apply(const Saved&, std::uint32_t color, const fs::path& pic) override {
    calls.push_back("apply");
    shown.color = color;
    shown.path = pic.string();
    picture = pic.string();
    return base::ok();
  }
  // Just colour and path come back, so a test that compares the whole Saved has to start with an
  // empty desktop name and settings.
  base::Status restore(const Saved& s) override {
    calls.push_back("restore");
    shown.color = s.color;
    shown.path = s.path;
    return base::ok();
  }
};

class WallpaperState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running in parallel don't
    // share a folder.
    root_ =
        fs::temp_directory_path() /
        ("tolvo-wallpaper-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Left uncreated on purpose of the tests: Plain has to make it, and Restore has to cope
    // without it.
    folder_ = root_ / "Tolvo";
  }
  void TearDown() override { fs::remove_all(root_); }
  // A missing file reads as an empty string, so a check on the contents fails instead of throwing.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_, folder_;
};

TEST_F(WallpaperState, PlainTwiceThenRestoreBringsTheFirstStateBack) {
  FakeDesktop d;
  const Saved original = d.shown;
  ASSERT_TRUE(Plain(d, folder_));
  EXPECT_EQ(d.shown.color, kPlainColor);
  EXPECT_EQ(d.picture, (folder_ / kPictureFile).string());
  auto png = decodePNG([&] {
    std::string s = slurp(folder_ / kPictureFile);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280);
  EXPECT_EQ(png->height, 720);

  ASSERT_TRUE(Plain(d, folder_));  // the plain desktop is what the system reports now...
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "current"), 1)
      << "...and must not replace the kept state";
  auto kept = savedFromJson(slurp(folder_ / kStateFile));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, original.path);
  EXPECT_EQ(kept->color, original.color);

  ASSERT_TRUE(Restore(d, folder_));
  EXPECT_EQ(d.shown, original);
  EXPECT_FALSE(fs::exists(folder_ / kStateFile));
  EXPECT_FALSE(fs::exists(folder_ / kPictureFile));
}

TEST_F(WallpaperState, AStateLeftByAnEarlierRunIsWhatComesBack) {
  // A run that ended before restoring (a crash, a lost session) left its state file.
  ASSERT_TRUE(makeOwnerFolder(folder_));
  // The temporary stream closes at the end of the statement, so the text is on disk before Plain
  // looks for it.
  std::ofstream(folder_ / kStateFile) << R"({"path":"/home/ana/montaña.png","color":255})";
  FakeDesktop d;
  // The desktop still shows the earlier run's picture. Were this state saved over the file,
  // Restore would bring back the plain picture.
  d.shown = {(folder_ / kPictureFile).string(), kPlainColor, {}, {}};
  ASSERT_TRUE(Plain(d, folder_));
  ASSERT_TRUE(Restore(d, folder_));
  EXPECT_EQ(d.shown.path, "/home/ana/montaña.png");
  EXPECT_EQ(d.shown.color, 255u);
}

TEST_F(WallpaperState, RestoreWithoutAStateFileChangesNothing) {
  FakeDesktop d;
  ASSERT_TRUE(Restore(d, folder_));
  EXPECT_TRUE(d.calls.empty());
  // A damaged state file restores nothing and is removed.
  ASSERT_TRUE(makeOwnerFolder(folder_));
  // The JSON is cut off before its closing brace, and its path is a number.
  std::ofstream(folder_ / kStateFile) << R"({"path":7)";
  ASSERT_TRUE(Restore(d, folder_));
  EXPECT_TRUE(d.calls.empty());
  EXPECT_FALSE(fs::exists(folder_ / kStateFile));
}

TEST_F(WallpaperState, AStateThatCannotBeWrittenStopsPlain) {
  // A regular file stands where the folder should be, so no state can be stored below it.
  std::ofstream(root_ / "file") << "x";
  FakeDesktop d;
  EXPECT_FALSE(Plain(d, root_ / "file"));
  // The state must be stored before the desktop is touched; otherwise there would be nothing to
  // restore from.
  EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "apply"), 0);
}

TEST_F(WallpaperState, ThemeWallpapersAreCopiedBesideTheState) {
  // The theme folder's path, as one file name, so that the rule runs on any system.
  const std::string themes = "AppData\\Roaming\\Microsoft\\Windows\\Themes\\";
  struct Case {
    std::string name;  // the wallpaper's path inside root_
    std::string copy;  // the copy's name; empty: the path is kept as it is
  } cases[] = {
      {themes + "TranscodedWallpaper", "fondo-original.jpg"},
      {"AppData\\Roaming\\MICROSOFT\\WINDOWS\\THEMES\\CachedImage.png", "fondo-original.png"},
      {themes + "fondo.jpeg2k", "fondo-original.jpg"},  // an extension longer than 5: ".jpg"
      {themes + "x.webp", "fondo-original.webp"},
      {"Fotos\\playa.jpg", ""},  // outside the theme folder: restored from where it is
  };
  for (const auto& c : cases) {
    // Copies outlive Restore, so each case starts without those of the one before.
    fs::remove_all(folder_);
    const fs::path src = root_ / c.name;
    fs::create_directories(src.parent_path());  // on Windows the backslashes are folders
    std::ofstream(src, std::ios::binary) << "picture bytes of " << c.name;
    FakeDesktop d;
    d.shown.path = src.string();
    ASSERT_TRUE(Plain(d, folder_)) << c.name;
    const std::string want = c.copy.empty() ? src.string() : (folder_ / c.copy).string();
    EXPECT_EQ(savedFromJson(slurp(folder_ / kStateFile))->path, want) << c.name;
    if (!c.copy.empty()) {
      EXPECT_EQ(slurp(want), "picture bytes of " + c.name);
    }
    ASSERT_TRUE(Restore(d, folder_));
    // After a copy was made, the desktop gets the copy's path back and not the theme file's.
    EXPECT_EQ(d.shown.path, want) << c.name;
    if (!c.copy.empty()) {
      EXPECT_TRUE(fs::exists(want)) << "the copy stays";
    }
  }
  // A theme file that cannot be read keeps its own path.
  const std::string gone = (root_ / (themes + "gone")).string();
  EXPECT_EQ(keepWallpaper(gone, folder_), gone);
  EXPECT_EQ(keepWallpaper("", folder_), "");
}

TEST(WallpaperSaved, JsonRoundTripAndBadShapes) {
  // The colour holds red in its low byte: 11 + 37 * 256 + 69 * 65536 = 4531467.
  Saved s{"/a/b.png", 4531467, "gnome", {{"picture-uri", "'file:///a/b.png'"}}};
  auto back = savedFromJson(base::dumpJson(toJson(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // An empty desktop name and empty settings are left out of the JSON.
  EXPECT_EQ(base::dumpJson(toJson(Saved{"p", 1, {}, {}})), R"({"color":1,"path":"p"})");
  // 4294967296 is 2^32, one more than the 32-bit colour can hold.
  for (const char* bad : {"[]", R"({"color":-1})", R"({"color":4294967296})", R"({"path":1})",
                          R"({"settings":{"a":1}})", "nonsense"}) {
    EXPECT_FALSE(savedFromJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvo::wallpaper
