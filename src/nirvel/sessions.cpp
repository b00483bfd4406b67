#include "nirvel/sessions.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "ipc/pipe.h"

namespace tolvo::nirvel {

std::string joinUser(std::string_view user, std::string_view domain) {
  if (user.empty()) return {};
  if (domain.empty()) return std::string(user);
  return fmt::format("{}\\{}", domain, user);
}

std::vector<agent::UserSession> userSessionsFrom(const std::vector<SessionInfo>& list,
                                                 std::optional<uint32_t> console,
                                                 bool skipSessionZero) {
  std::vector<agent::UserSession> out;
  for (const auto& s : list) {
    if ((skipSessionZero && s.id == 0) || s.user.empty()) continue;
    if (s.state != kStateActive && s.state != kStateDisconnected) continue;
    agent::UserSession u;
    u.ID = s.id;
    u.User = joinUser(s.user, s.domain);
    u.Station = s.station;
    u.State = s.state == kStateActive ? "active" : "disconnected";
    u.Console = console && *console == s.id;
    out.push_back(std::move(u));
  }
  return out;
}

base::Result<uint32_t> pickSession(int requested, std::optional<uint32_t> console,
                                   const std::vector<agent::UserSession>& sessions) {
  if (requested < 0) {
    if (!console) return base::fail(kNoConsoleText);
    return *console;
  }
  for (const auto& s : sessions) {
    if (s.ID == uint32_t(requested)) return s.ID;
  }
  return base::fail(fmt::format("la sesión de Windows {} ya no existe en el equipo", requested));
}

SASPolicyStep sasPolicyStep(std::optional<uint32_t> current) {
  if (!current) return {1u, -1};
  switch (*current) {
    case 0:
      return {1u, 0};
    case 2:
      return {3u, 2};
    default:
      return {std::nullopt, long(*current)};
  }
}

std::string windowsOSName(std::string_view product, std::string_view displayVersion,
                          std::string_view build) {
  std::string name(product);
  long number = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
  if (ec == std::errc() && end == build.data() + build.size() && number > 21999) {
    if (auto at = name.find("Windows 10"); at != std::string::npos) {
      name.replace(at, 10, "Windows 11");
    }
  }
  std::string all = fmt::format("{} {} ({})", name, displayVersion, build);
  return std::string(base::trimSpace(all));
}

std::string xdgDownloadDir(std::string_view text, std::string_view home) {
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = base::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    if (value.starts_with("$HOME")) {
      out = std::string(home) + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      out = std::string(value);
    } else {
      return {};
    }
    // "$HOME/" alone means the download folder is switched off.
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out == home) return {};
    return out;
  }
  return {};
}

base::Status PlainTable::set(uint32_t session, const std::string& requester, bool on) {
  std::lock_guard lock(mu_);
  auto& holders = sets_[session];
  bool wasPlain = !holders.empty();
  if (on) {
    holders.insert(requester);
  } else {
    holders.erase(requester);
  }
  bool plain = !holders.empty();
  if (!plain) sets_.erase(session);
  if (plain == wasPlain) return base::ok();
  return apply_(session, plain);
}

void PlainTable::drop(long processId) {
  if (processId == 0) return;
  std::string id = std::to_string(processId);
  std::vector<uint32_t> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, holders] : sets_) {
      if (holders.contains(id)) sessions.push_back(session);
    }
  }
  for (uint32_t s : sessions) (void)set(s, id, false);
}

// ---- Built on the system's operations -----------------------------------------------------

std::vector<agent::UserSession> UserSessions() {
  return userSessionsFrom(enumerateSessions(), consoleSession(), sessionZeroIsServices());
}

std::string ConsoleUser() {
  auto console = consoleSession();
  if (!console) return {};
  return sessionUser(*console);
}

base::Result<uint32_t> targetSession(int requested) {
  auto console = consoleSession();
  if (requested < 0) return pickSession(requested, console, {});
  return pickSession(requested, console, UserSessions());
}

bool UserLoggedHere() {
  int mine = ipc::MySession();
  if (mine < 0) return false;
  for (const auto& s : UserSessions()) {
    if (s.ID == uint32_t(mine)) return s.State == "active" && !s.User.empty();
  }
  return false;
}

namespace {

PlainTable& plainTable() {
  static PlainTable table([](uint32_t session, bool plain) {
    return RunAsUserWait(session, currentExe(), std::chrono::seconds(10),
                         {plain ? "--fondo=azul" : "--fondo=normal"});
  });
  return table;
}

}  // namespace

base::Status plainSet(uint32_t session, const std::string& requester, bool on) {
  return plainTable().set(session, requester, on);
}

void plainDrop(long processId) {
  plainTable().drop(processId);
}

}  // namespace tolvo::nirvel
