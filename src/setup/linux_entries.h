// The files a Linux installation writes: the systemd unit, the tray's autostart entry, the menu
// entry and the record of the installed version and product code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::setup {

// One word of a unit's command line: quoted, with '\' and '"' escaped and '%' doubled.
std::string systemdWord(std::string_view word);
// One word of a desktop entry's Exec key: quoted, with '"', '`', '$' and '\' escaped.
std::string desktopExecWord(std::string_view word);

std::string unitText(const std::string& exePath);
std::string autostartText(const std::string& exePath);
std::string menuEntryText(const std::string& exePath, const std::string& installDir);

// The shell command that, `seconds` after it starts, removes the program folder unless a new
// configuration has appeared by then (a reinstallation).
std::string removeLaterScript(const std::string& configPath, const std::string& installDir,
                              int seconds);

struct InstallRecord {
  std::string version;
  std::string productCode;
};
// A missing or unreadable record reads as empty.
InstallRecord readRecord(const std::string& path);
base::Status writeRecord(const std::string& path, const InstallRecord& record);

// Writes `text` to a temporary file beside `path` and renames it over `path`.
base::Status writeFileAtomically(const std::string& path, std::string_view text, unsigned mode);

}  // namespace tolvo::setup
