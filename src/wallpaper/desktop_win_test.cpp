// The Windows wallpaper calls for real (under Wine in this build): the desktop colour and the
// wallpaper path change with Plain and come back with Restore, and the picture's size follows
// the screen or, for a spanned wallpaper, the virtual screen.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {
namespace {

namespace fs = std::filesystem;

std::wstring deskWallpaper() {
  wchar_t buf[261] = {};
  ::SystemParametersInfoW(SPI_GETDESKWALLPAPER, 261, buf, 0);
  return buf;
}

void setStyle(const wchar_t* v) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(k, L"WallpaperStyle", 0, REG_SZ, reinterpret_cast<const BYTE*>(v),
                   DWORD((wcslen(v) + 1) * sizeof(wchar_t)));
  ::RegCloseKey(k);
}

Size pngSize(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto pic = decodePNG(bytes);
  return pic ? Size{pic->width, pic->height} : Size{};
}

TEST(WinWallpaper, PlainAndRestoreThroughTheSystemCalls) {
  const fs::path folder = fs::temp_directory_path() / "tolvo-wallpaper-win" / "Tolvo";
  fs::remove_all(folder.parent_path());
  const fs::path user = folder.parent_path() / L"playa ñ.bmp";
  fs::create_directories(user.parent_path());
  std::ofstream(user, std::ios::binary) << "BM";
  const INT el = COLOR_DESKTOP;
  const COLORREF userColour = RGB(1, 2, 3);
  ASSERT_TRUE(::SetSysColors(1, &el, &userColour));
  std::wstring userPath = user.wstring();
  ::SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, userPath.data(), SPIF_SENDCHANGE);
  ASSERT_EQ(deskWallpaper(), userPath);
  setStyle(L"10");

  auto desk = systemDesktop();
  ASSERT_TRUE(Plain(*desk, folder));
  EXPECT_EQ(::GetSysColor(COLOR_DESKTOP), kPlainColor);
  EXPECT_EQ(deskWallpaper(), (folder / kPictureFile).wstring());
  EXPECT_EQ(pngSize(folder / kPictureFile),
            pictureSize(::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)));
  auto kept = savedFromJson([&] {
    std::ifstream in(folder / kStateFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, base::narrow(userPath));
  EXPECT_EQ(kept->color, userColour);

  ASSERT_TRUE(Restore(*desk, folder));
  EXPECT_EQ(::GetSysColor(COLOR_DESKTOP), userColour);
  EXPECT_EQ(deskWallpaper(), userPath);
  EXPECT_FALSE(fs::exists(folder / kStateFile));
  EXPECT_FALSE(fs::exists(folder / kPictureFile));

  // A spanned wallpaper is made for the whole virtual screen.
  setStyle(L"22");
  ASSERT_TRUE(Plain(*desk, folder));
  EXPECT_EQ(pngSize(folder / kPictureFile), pictureSize(::GetSystemMetrics(SM_CXVIRTUALSCREEN),
                                                        ::GetSystemMetrics(SM_CYVIRTUALSCREEN)));
  ASSERT_TRUE(Restore(*desk, folder));
  setStyle(L"10");
  fs::remove_all(folder.parent_path());
}

TEST(WinWallpaper, StateFolderIsTolvoInLocalAppData) {
  const fs::path f = stateFolder();
  EXPECT_EQ(f.filename(), "Tolvo");
  EXPECT_TRUE(f.is_absolute());
}

}  // namespace
}  // namespace tolvo::wallpaper
