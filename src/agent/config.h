// The device configuration: config.json in the service data folder, written at enrolment and read
// by the service and the helper.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvo::agent {

inline const base::ErrorMarker kIncompleteConfig{"configuración incompleta"};

struct Config {
  std::string Server;       // host name or address of the console, no scheme or port
  std::vector<int> Ports;   // TCP ports to try, in order
  bool Insecure = false;    // accept any TLS certificate
  std::string DeviceID;     // identity at the console
  std::string Secret;       // shared secret sent with DeviceID
  std::string Name;         // display name at the console
  std::string UninstallPw;  // "pbkdf2-sha256$<iterations>$<salt>$<hash>", or empty

  // Complete when DeviceID, Secret and Server are all set.
  bool complete() const;
  // The file's text: two-space JSON, members in the order above, `insecure` and `uninstallPw`
  // left out when empty, an empty port list as null.
  std::string encode() const;
  // Replaces the file at `path` through a temporary file of its own next to it (mode 0600) and
  // a rename, one save at a time, and syncs the folder afterwards. A failure before the rename
  // leaves the previous file untouched; a failed folder sync is an error too, with the new file
  // already in place but not yet sure to survive a crash.
  [[nodiscard]] base::Status Save(const std::string& path) const;
};

// Decodes the file's text (member names in any capitalisation, unknown members ignored) and
// checks completeness ("configuración incompleta", testable with kIncompleteConfig).
base::Result<Config> DecodeConfig(std::string_view text);

// Reads and decodes `path`. A missing file gives the system's not-found error (isNotFound()).
base::Result<Config> LoadConfig(const std::string& path);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// LoadConfig up to `attempts` times, sleeping `pause` after every failure (also the last).
// A missing file ends at once without sleeping. `sleep` defaults to a plain sleep.
base::Result<Config> LoadConfigRetry(const std::string& path, int attempts,
                                     std::chrono::milliseconds pause, const Sleeper& sleep = {});

// %ProgramData%\Tolvo\Nirvel (on Linux $ProgramData/Tolvo/Nirvel, else /var/lib/Tolvo/Nirvel).
// Neither function creates anything.
std::string DataDir();
std::string ConfigPath();

}  // namespace tolvo::agent
