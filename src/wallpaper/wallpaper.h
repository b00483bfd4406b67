// The user process's side of the plain desktop: `Plain` keeps what the user has (the wallpaper,
// the desktop colour and, on Linux, the desktop's own settings) in a state file and shows the
// plain picture; `Restore` puts the kept state back and removes the file. While the file exists
// the plain desktop counts as applied, so a second `Plain` keeps the first state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "wallpaper/picture.h"

namespace tolvo::wallpaper {

// The state file. JSON {"path","color"} and, where the system needs them, "desktop" and
// "settings" (left out when empty).
struct Saved {
  std::string path;         // the wallpaper to put back (the user's or the kept copy)
  std::uint32_t color = 0;  // the desktop colour to put back, as a COLORREF
  std::string desktop;      // which of the system's wallpaper settings was changed
  std::map<std::string, std::string> settings;  // that setting's values to put back

  friend bool operator==(const Saved&, const Saved&) = default;
};
base::Json toJson(const Saved& s);
base::Result<Saved> savedFromJson(std::string_view text);

// The system's wallpaper setting.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // What the user has now (`path` as the system reports it; `color`, `desktop` and `settings`
  // as the system can tell).
  virtual Saved current() = 0;
  // The screen the picture is made for, before the size limits.
  virtual Size screen() = 0;
  // Shows `color` and the picture (an empty path: the colour alone). `saved` is the kept state.
  virtual base::Status apply(const Saved& saved, std::uint32_t color,
                             const std::filesystem::path& picture) = 0;
  virtual base::Status restore(const Saved& saved) = 0;
};

// The system's own; never null. `kept` names the setting a kept state was taken from (its
// `desktop`), so that it goes back where it came from; empty: the one in use now.
std::unique_ptr<Desktop> systemDesktop(std::string_view kept = {});

// Where the state lives: "Tolvo" in the user's local application data folder (the temporary
// folder when there is none).
std::filesystem::path stateFolder();

inline constexpr std::string_view kStateFile = "fondo-original.json";
inline constexpr std::string_view kPictureFile = "fondo-tolvo.png";
inline constexpr std::string_view kCopyStem = "fondo-original";

// A wallpaper inside the theme folder (whose file the system replaces when the wallpaper
// changes) is copied beside the state file and the copy's path returned; otherwise, or when the
// copy fails, the path itself.
std::string keepWallpaper(const std::string& path, const std::filesystem::path& folder);

base::Status Plain(Desktop& desk, const std::filesystem::path& folder);
base::Status Restore(Desktop& desk, const std::filesystem::path& folder);
base::Status Plain();
base::Status Restore();

// The wallpaper switch: "azul" applies the plain desktop, anything else restores.
base::Status RunFlag(std::string_view mode);

// Paths as UTF-8 text and back, the same on both systems.
inline std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return {s.begin(), s.end()};
}
inline std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Owner-only folder (0700) and file (0600) writes.
base::Status makeOwnerFolder(const std::filesystem::path& dir);
base::Status writeOwnerFile(const std::filesystem::path& file, std::span<const std::uint8_t> data);

}  // namespace tolvo::wallpaper
