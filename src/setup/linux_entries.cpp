#include "setup/linux_entries.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "setup/places.h"

namespace tolvo::setup {
namespace fs = std::filesystem;

std::string systemdWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string desktopExecWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // The key's value is itself a string with escapes: every backslash is written twice.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string unitText(const std::string& exePath) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} --servicio\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDescription, systemdWord(exePath));
}

std::string autostartText(const std::string& exePath) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} --bandeja\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kDisplayName, desktopExecWord(exePath));
}

std::string menuEntryText(const std::string& exePath, const std::string& installDir) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={} --abrir\n"
      "Path={}\n"
      "Terminal=false\n"
      "Categories=Network;RemoteAccess;\n",
      kDisplayName, kMenuDescription, desktopExecWord(exePath), installDir);
}

namespace {
std::string shellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

std::string removeLaterScript(const std::string& configPath, const std::string& installDir,
                              int seconds) {
  return fmt::format("sleep {}; [ -e {} ] || rm -rf {}", seconds, shellWord(configPath),
                     shellWord(installDir));
}

InstallRecord readRecord(const std::string& path) {
  std::ifstream in{fs::path(path)};
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return {};
  InstallRecord r;
  if (auto v = j.find("version"); v != j.end() && v->is_string()) r.version = *v;
  if (auto c = j.find("productCode"); c != j.end() && c->is_string()) r.productCode = *c;
  return r;
}

base::Status writeRecord(const std::string& path, const InstallRecord& record) {
  nlohmann::json j = {{"version", record.version}, {"productCode", record.productCode}};
  return writeFileAtomically(path, j.dump(2) + "\n", 0644);
}

base::Status writeFileAtomically(const std::string& path, std::string_view text, unsigned mode) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(fs::path(tmp), std::ios::binary | std::ios::trunc);
    if (!out) return base::fail(fmt::format("no se pudo crear {}", tmp));
    out << text;
    out.flush();
    if (!out) return base::fail(fmt::format("no se pudo escribir {}", tmp));
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms(mode), ec);
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::fail(fmt::format("no se pudo escribir {}", path), base::Error::fromCode(ec));
  }
  return base::ok();
}

}  // namespace tolvo::setup
