#include <windows.h>
#include <shlobj.h>

#include <fstream>

#include "base/text.h"
#include "wallpaper/wallpaper.h"

namespace tolvo::wallpaper {

namespace fs = std::filesystem;

fs::path stateFolder() {
  PWSTR p = nullptr;
  fs::path base;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p)) && p) {
    base = fs::path(p);
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
  }
  ::CoTaskMemFree(p);
  return base / "Tolvo";
}

// The folder inherits the profile's rights, which already keep other users out.
base::Status makeOwnerFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) {
    return base::fail(
        base::Error::fromCode(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                              "no se pudo crear " + utf8(dir)));
  }
  return base::ok();
}

base::Status writeOwnerFile(const fs::path& file, std::span<const std::uint8_t> data) {
  fs::path tmp = file;
  tmp += L".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    out.close();
    if (!out) return base::fail("no se pudo escribir " + utf8(file));
  }
  if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    std::error_code ec(int(::GetLastError()), std::system_category());
    ::DeleteFileW(tmp.c_str());
    return base::fail(base::Error::fromCode(ec, "no se pudo escribir " + utf8(file)));
  }
  return base::ok();
}

}  // namespace tolvo::wallpaper
