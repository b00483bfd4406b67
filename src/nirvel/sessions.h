// The users' sessions as the service sees them from outside: which ones count, who sits at the
// console, and starting programs as a session's user. Windows reads Terminal Services; Linux
// treats every X display of the machine as a session (its number is the display number).
// The choices are portable functions over small records, so both systems' rules are tested here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/messages.h"
#include "base/error.h"

namespace tolvo::nirvel {

// "no hay ningún usuario con sesión iniciada en el equipo": the session has no logged-on user.
inline const base::ErrorMarker kNoUser{"no hay ningún usuario con sesión iniciada en el equipo"};

// Connection states of the system's session enumeration that count.
inline constexpr uint32_t kStateActive = 0;
inline constexpr uint32_t kStateDisconnected = 4;

// One session as the operating system lists it.
struct SessionInfo {
  uint32_t id = 0;
  std::string station;  // window station name (Windows) or display name (Linux)
  uint32_t state = kStateActive;
  std::string user;
  std::string domain;
};

// "DOMAIN\user" when both are known, "user" without a domain, empty without a user.
std::string joinUser(std::string_view user, std::string_view domain);

// The rules of UserSessions over the enumeration (in its order): session 0 (the services'
// session on Windows; on Linux display :0 is a user's, so the caller says whether it counts),
// sessions without a user and states other than active and disconnected are skipped.
std::vector<agent::UserSession> userSessionsFrom(const std::vector<SessionInfo>& list,
                                                 std::optional<uint32_t> console,
                                                 bool skipSessionZero = true);

// The download folder named in an XDG user-dirs file ("$HOME/..." or an absolute path), or
// empty when the file names none.
std::string xdgDownloadDir(std::string_view userDirsText, std::string_view home);

inline const std::string kNoConsoleText =
    "ahora mismo el equipo no tiene consola (está cambiando de sesión): vuelve a intentarlo en "
    "unos segundos";

// The Windows session of a helper: the console for a negative request (error when there is
// none), else the requested one when it is among the user sessions.
base::Result<uint32_t> pickSession(int requested, std::optional<uint32_t> console,
                                   const std::vector<agent::UserSession>& sessions);

// The software Ctrl+Alt+Del policy step: the value to write (none: leave it) for the current
// value (none: missing or unreadable), and the previous value to report (-1 when missing).
struct SASPolicyStep {
  std::optional<uint32_t> write;
  long previous;
};
SASPolicyStep sasPolicyStep(std::optional<uint32_t> current);

// The operating-system name from the registry values of Windows ("Windows 10" in the product
// name becomes "Windows 11" from build 22000 on).
std::string windowsOSName(std::string_view product, std::string_view displayVersion,
                          std::string_view build);

// The plain-wallpaper table: session -> requester ids. `apply(session, plain)` runs the
// wallpaper program in that session; it runs only when a session's set changes between empty
// and non-empty, under the table's lock, so requests are served one after the other.
class PlainTable {
 public:
  using Apply = std::function<base::Status(uint32_t session, bool plain)>;
  explicit PlainTable(Apply apply) : apply_(std::move(apply)) {}

  base::Status set(uint32_t session, const std::string& requester, bool on);
  // Withdraws every request of a process id (0 does nothing).
  void drop(long processId);

 private:
  Apply apply_;
  std::mutex mu_;
  std::map<uint32_t, std::set<std::string>> sets_;  // guarded by mu_
};

// ---- Operations on the running system (sessions_win.cpp / sessions_linux.cpp) ---------------

std::vector<SessionInfo> enumerateSessions();
// Whether session 0 is the services' own session (Windows) rather than a user's.
bool sessionZeroIsServices();
// The session at the physical console, none while it is between sessions.
std::optional<uint32_t> consoleSession();
std::string sessionUser(uint32_t session);

std::vector<agent::UserSession> UserSessions();
std::string ConsoleUser();
base::Result<uint32_t> targetSession(int requested);
bool UserLoggedHere();

// Starts `program` with `args` as the session's user without waiting.
base::Status LaunchAsUser(uint32_t session, const std::string& program,
                          const std::vector<std::string>& args);
// The same without a console window, waiting at most `limit` for it to end.
base::Status RunAsUserWait(uint32_t session, const std::string& program,
                           std::chrono::milliseconds limit, const std::vector<std::string>& args);
// A negative session means the console's.
base::Status LockSession(int session);
// The previous value of the policy (-1 when it was missing).
base::Result<long> EnsureSASPolicy();
base::Status SendSAS();
std::string UserDownloads();
void ShowInExplorer(const std::string& path);
base::Status plainSet(uint32_t session, const std::string& requester, bool on);
void plainDrop(long processId);
std::string OSName();
// The computer's host name.
std::string HostName();
// The path of the running program.
std::string currentExe();

}  // namespace tolvo::nirvel
