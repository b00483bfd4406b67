#include "wallpaper/wallpaper.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tolvo::wallpaper {

namespace fs = std::filesystem;

base::Json toJson(const Saved& s) {
  base::Json j = {{"path", s.path}, {"color", s.color}};
  if (!s.desktop.empty()) j["desktop"] = s.desktop;
  if (!s.settings.empty()) j["settings"] = s.settings;
  return j;
}

base::Result<Saved> savedFromJson(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail("estado del fondo no válido");
  Saved s;
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("path", s.path) || !str("desktop", s.desktop)) {
    return base::fail("estado del fondo no válido");
  }
  if (auto it = j->find("color"); it != j->end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
      return base::fail("estado del fondo no válido");
    }
    s.color = it->get<std::uint32_t>();
  }
  if (auto it = j->find("settings"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("estado del fondo no válido");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::fail("estado del fondo no válido");
      s.settings[k] = v.get<std::string>();
    }
  }
  return s;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The extension of a Windows or POSIX path's last part, dot included ("" when none).
std::string extensionOf(const std::string& path) {
  std::size_t base = path.find_last_of("\\/");
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (base != std::string::npos && dot < base)) return {};
  return path.substr(dot);
}

base::Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::fail(base::Error::fromErrno(errno, "no se pudo leer " + utf8(p)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Status copyOwnerOnly(const fs::path& from, const fs::path& to) {
  auto data = readFile(from);
  if (!data) return base::fail(data.error());
  return writeOwnerFile(to, {reinterpret_cast<const std::uint8_t*>(data->data()), data->size()});
}

// Writes the picture for this screen; its path, or the error that kept it from being written.
base::Result<fs::path> writePicture(Desktop& desk, const fs::path& folder) {
  const Size scr = desk.screen();
  const Size sz = pictureSize(scr.width, scr.height);
  auto pic = Compose(sz.width, sz.height);
  if (!pic) return base::fail(pic.error());
  auto png = EncodePNG(*pic);
  if (!png) return base::fail(png.error());
  fs::path out = folder / kPictureFile;
  if (auto st = writeOwnerFile(out, *png); !st) return base::fail(st.error());
  return out;
}

}  // namespace

std::string keepWallpaper(const std::string& path, const fs::path& folder) {
  if (path.empty() || lower(path).find("\\microsoft\\windows\\themes\\") == std::string::npos) {
    return path;
  }
  std::string ext = extensionOf(path);
  if (ext.empty() || ext.size() > 5) ext = ".jpg";
  fs::path copy = folder / (std::string(kCopyStem) + ext);
  if (!copyOwnerOnly(pathOf(path), copy)) return path;
  return utf8(copy);
}

base::Status Plain(Desktop& desk, const fs::path& folder) {
  const fs::path state = folder / kStateFile;
  if (auto st = makeOwnerFolder(folder); !st) return st;
  std::error_code ec;
  Saved saved;
  if (!fs::exists(state, ec)) {
    saved = desk.current();
    saved.path = keepWallpaper(saved.path, folder);
    const std::string text = base::dumpJson(toJson(saved));
    auto st =
        writeOwnerFile(state, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!st) return base::fail("no se pudo guardar el fondo de escritorio", st.error());
  } else if (auto text = readFile(state)) {
    if (auto s = savedFromJson(*text)) saved = *s;
  }
  auto pic = writePicture(desk, folder);
  return desk.apply(saved, kPlainColor, pic ? *pic : fs::path());
}

base::Status Restore(Desktop& desk, const fs::path& folder) {
  const fs::path state = folder / kStateFile;
  auto text = readFile(state);
  if (!text) return base::ok();
  base::Status applied = base::ok();
  if (auto saved = savedFromJson(*text)) applied = desk.restore(*saved);
  std::error_code ec;
  fs::remove(folder / kPictureFile, ec);
  if (!fs::remove(state, ec) && ec) {
    return base::fail(base::Error::fromCode(ec, "no se pudo borrar " + utf8(state)));
  }
  return applied;
}

namespace {

// The setting named by the state file, if there is one.
std::string keptDesktop(const fs::path& folder) {
  auto text = readFile(folder / kStateFile);
  if (!text) return {};
  auto saved = savedFromJson(*text);
  return saved ? saved->desktop : std::string();
}

}  // namespace

base::Status Plain() {
  const fs::path folder = stateFolder();
  auto desk = systemDesktop(keptDesktop(folder));
  return Plain(*desk, folder);
}

base::Status Restore() {
  const fs::path folder = stateFolder();
  auto desk = systemDesktop(keptDesktop(folder));
  return Restore(*desk, folder);
}

base::Status RunFlag(std::string_view mode) {
  return mode == "azul" ? Plain() : Restore();
}

}  // namespace tolvo::wallpaper
