// The wallpaper on Linux: through the desktop's own setting where a desktop that keeps one runs
// (GNOME and its relatives, Cinnamon and MATE through gsettings, Xfce through xfconf), else on
// the X root window (xroot_linux.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "wallpaper/desktop_linux.h"
#include "wallpaper/wallpaper.h"

// Drives the desktop's wallpaper setting by running its command-line tool, or hands over to the X
// root window when it recognises no desktop. systemDesktop picks the backend, first by the name a
// saved state carries, then by the running session. A backend's current() reads the settings as
// the tool prints them, apply() uses the saved keys to decide what to write, and restore() writes
// the saved text back, so current() has to come before the other two. Tool calls go through run(),
// where an exit code other than 0 means the value was not read or not written.
extern char** environ;

namespace tolvo::wallpaper {

namespace fs = std::filesystem;

// ---- Running the desktop's own tools (argument vectors, no shell) ----------------------------

Ran run(const std::vector<std::string>& argv) {
  // Starts with exit -1 and no output, so each early return below already reports a failed start.
  Ran r;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copy that dup2 makes as its descriptor
  // 1 does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end is closed by now. While it stayed open, read() would never report end
  // of file and every call would last until the deadline.
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  // A tool that hangs (a settings daemon that never answers) is given 2 s: the service waits
  // 10 s for the whole switch, which asks the tool about ten times.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[4096];
  for (;;) {
    // The time left is worked out again on each round, so a tool that keeps printing a little at a
    // time cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // go on.
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past 1 MiB the output is still read but dropped, so the tool does not block on a full pipe.
    // The size is tested before the append, so the text can end up to one buffer above the limit.
    if (r.out.size() < (1u << 20)) r.out.append(buf, std::size_t(got));
  }
  ::close(fds[0]);
  int status = 0;
  // Also reached after a kill, so the child is reaped and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that ends with code 1 gives 1; one ended by SIGKILL gives -1.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r;
}

namespace {

// ---- Which desktop runs -----------------------------------------------------------------------

std::string lower(std::string s) {
  // Takes unsigned char because tolower is undefined for negative values, which bytes above 127
  // are where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Searches a block of NUL-separated NAME=value entries as /proc keeps them. The '=' must follow
// the key directly, so DISPLAY does not match DISPLAYX=1. A missing variable and an empty one both
// give an empty string.
std::string envValue(const std::string& env, std::string_view key) {
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view kv(env.data() + at, end - at);
    if (kv.size() > key.size() && kv.substr(0, key.size()) == key && kv[key.size()] == '=') {
      return std::string(kv.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// The service starts this program with a bare environment, so the desktop's name comes from a
// program of this user on this display that the desktop started.
std::string currentDesktop() {
  // The value may be a colon-separated list such as "ubuntu:GNOME"; it is returned whole and
  // systemDesktop splits it.
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d && *d) return d;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return {};
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    // Other users' processes are passed over: their session says nothing about this one.
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string env = ss.str();
    if (envValue(env, "DISPLAY") != display) continue;
    if (std::string d = envValue(env, "XDG_CURRENT_DESKTOP"); !d.empty()) return d;
  }
  return {};
}

// A GVariant string literal.
std::string gvString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // gsettings parses its argument as GVariant text, so a quote or backslash in the value needs a
    // backslash: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fileUri(const fs::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || std::string_view("/-._~").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Red is in the lowest byte of the number but comes first in the text: 0x996633 gives #336699.
std::string colourText(std::uint32_t colorref) {
  return fmt::format("#{:02x}{:02x}{:02x}", colorref & 0xFF, (colorref >> 8) & 0xFF,
                     (colorref >> 16) & 0xFF);
}

// The reverse of colourText: '#336699' is read as 0x336699, then red and blue change places to
// give 0x996633. Text in another form than # and six hex digits gives 0, black.
std::uint32_t colourFrom(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\''), s.end());
  if (s.size() != 7 || s[0] != '#') return 0;
  unsigned v = 0;
  for (char c : s.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
    v = v * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : (std::tolower(c) - 'a' + 10));
  }
  return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
}

std::string unquoted(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  return s;
}

// ---- gsettings desktops ----------------------------------------------------------------------

struct Schema {
  const char* desktop;
  const char* schema;
  const char* pictureKey;  // the picture's setting
  bool uri;                // the picture is written as a file:// address
};

constexpr Schema kGnome{"gnome", "org.gnome.desktop.background", "picture-uri", true};
constexpr Schema kCinnamon{"cinnamon", "org.cinnamon.desktop.background", "picture-uri", true};
constexpr Schema kMate{"mate", "org.mate.background", "picture-filename", false};

const Schema* schemaFor(std::string_view desktop) {
  if (desktop == "gnome") return &kGnome;
  if (desktop == "cinnamon") return &kCinnamon;
  if (desktop == "mate") return &kMate;
  return nullptr;
}

// The keys current() tries to read. The dark variant is asked for on GNOME only, matching what
// apply() writes there.
std::vector<std::string> keysOf(const Schema& s) {
  std::vector<std::string> keys = {s.pictureKey, "picture-options", "primary-color",
                                   "color-shading-type"};
  if (s.uri && std::string_view(s.desktop) == "gnome") keys.push_back("picture-uri-dark");
  return keys;
}

class GSettingsDesktop final : public Desktop {
 public:
  explicit GSettingsDesktop(const Schema& s) : s_(s) {}

  Saved current() override {
    Saved out;
    out.desktop = s_.desktop;
    for (const auto& key : keysOf(s_)) {
      Ran r = run({"gsettings", "get", s_.schema, key});
      // Kept as printed, quotes included, so restore() can pass the text back without quoting it
      // again. A key that could not be read is left out, which later keeps apply() from writing
      // it.
      if (r.exit == 0 && !r.out.empty()) out.settings[key] = r.out;
    }
    std::string pic = unquoted(out.settings[s_.pictureKey]);
    if (pic.rfind("file://", 0) == 0) pic = pic.substr(7);
    out.path = pic;
    // The lookup above inserts an empty entry when the key was not read. It has to go, or
    // restore() would write an empty value.
    if (out.settings[s_.pictureKey].empty()) out.settings.erase(s_.pictureKey);
    out.color =
        colourFrom(out.settings.contains("primary-color") ? out.settings["primary-color"] : "");
    return out;
  }

  Size screen() override { return rootSize(); }

  base::Status apply(const Saved& saved, std::uint32_t color, const fs::path& picture) override {
    // An empty path means colour only: the picture key is then written as '' and picture-options
    // as 'none'.
    const std::string pic = picture.empty() ? "" : (s_.uri ? fileUri(picture) : picture.string());
    std::vector<std::pair<std::string, std::string>> values = {
        {"primary-color", gvString(colourText(color))},
        {"color-shading-type", "'solid'"},
        {"picture-options", picture.empty() ? "'none'" : "'zoom'"},
        {s_.pictureKey, gvString(pic)}};
    if (std::string_view(s_.desktop) == "gnome")
      values.push_back({"picture-uri-dark", gvString(pic)});
    // Only the keys this desktop's version has (those that could be read).
    if (!saved.settings.empty()) {
      std::erase_if(values, [&](const auto& kv) { return !saved.settings.contains(kv.first); });
    }
    return set(values);
  }

  base::Status restore(const Saved& saved) override {
    std::vector<std::pair<std::string, std::string>> values(saved.settings.begin(),
                                                            saved.settings.end());
    return set(values);
  }

 private:
  base::Status set(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string failed;
    for (const auto& [key, value] : values) {
      // Carries on after a failure so that the other keys still get their values, and names all
      // the failed ones in a single error.
      if (run({"gsettings", "set", s_.schema, key, value}).exit != 0) {
        failed += failed.empty() ? key : ", " + key;
      }
    }
    if (!failed.empty()) return base::fail(fmt::format("gsettings no cambió {}", failed));
    return base::ok();
  }
  // A reference, so the Schema must outlive this object; the ones passed in are the namespace's
  // constants.
  const Schema& s_;
};

// ---- Xfce -------------------------------------------------------------------------------------

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Xfce has one picture property per monitor and workspace, so the names are discovered at run time
// and used as the settings' keys. Values are plain text here, without GVariant quotes.
class XfceDesktop final : public Desktop {
 public:
  Saved current() override {
    Saved out;
    out.desktop = "xfce";
    for (const auto& p : properties()) {
      Ran r = run({"xfconf-query", "-c", "xfce4-desktop", "-p", p});
      if (r.exit != 0) continue;
      out.settings[p] = r.out;
      // The first picture listed stands for the desktop in path; settings holds them all.
      if (out.path.empty() && endsWith(p, "/last-image")) out.path = r.out;
    }
    return out;
  }

  Size screen() override { return rootSize(); }

  base::Status apply(const Saved& saved, std::uint32_t, const fs::path& picture) override {
    std::vector<std::pair<std::string, std::string>> values;
    // Writes only to properties found by current(). With none saved there is nothing to address,
    // and the call fails rather than report a change that did not happen.
    for (const auto& [p, v] : saved.settings) {
      if (endsWith(p, "/last-image")) values.push_back({p, picture.string()});
      if (endsWith(p, "/image-style")) values.push_back({p, picture.empty() ? "0" : "5"});
    }
    if (values.empty()) return base::fail("el escritorio Xfce no tiene fondo que cambiar");
    return set(values);
  }

  base::Status restore(const Saved& saved) override {
    return set({saved.settings.begin(), saved.settings.end()});
  }

 private:
  static std::vector<std::string> properties() {
    std::vector<std::string> out;
    // If the tool fails to start, the output is empty and so is the list.
    Ran r = run({"xfconf-query", "-c", "xfce4-desktop", "-l"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("/backdrop/", 0) == 0 &&
          (endsWith(line, "/last-image") || endsWith(line, "/image-style"))) {
        out.push_back(line);
      }
    }
    return out;
  }
  static base::Status set(const std::vector<std::pair<std::string, std::string>>& values) {
    // Stops at the first failure; properties written before it keep their new value.
    for (const auto& [p, v] : values) {
      if (run({"xfconf-query", "-c", "xfce4-desktop", "-p", p, "-s", v}).exit != 0) {
        return base::fail(fmt::format("xfconf no cambió {}", p));
      }
    }
    return base::ok();
  }
};

}  // namespace

std::unique_ptr<Desktop> systemDesktop(std::string_view kept) {
  // A name kept from an earlier switch wins over detection, so a restore reaches the settings that
  // were changed even if the session can no longer be identified. An empty or unknown name falls
  // through to detection.
  if (kept == "x11") return rootDesktop();
  if (kept == "xfce") return std::make_unique<XfceDesktop>();
  if (const Schema* s = schemaFor(kept)) return std::make_unique<GSettingsDesktop>(*s);
  const std::string names = lower(currentDesktop());
  std::istringstream in(names);
  // The entries are tried in order and the first known one decides: "ubuntu:GNOME" becomes
  // "ubuntu:gnome" and already matches at "ubuntu".
  for (std::string d; std::getline(in, d, ':');) {
    if (d == "gnome" || d == "unity" || d == "ubuntu" || d == "budgie" || d == "pantheon") {
      return std::make_unique<GSettingsDesktop>(kGnome);
    }
    if (d == "x-cinnamon" || d == "cinnamon") return std::make_unique<GSettingsDesktop>(kCinnamon);
    if (d == "mate") return std::make_unique<GSettingsDesktop>(kMate);
    if (d == "xfce") return std::make_unique<XfceDesktop>();
  }
  return rootDesktop();
}

}  // namespace tolvo::wallpaper
