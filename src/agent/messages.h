// The JSON messages of the agent channel, both directions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/netfacts.h"

namespace tolvo::agent {

// One Windows logon session as the console sees it.
struct UserSession {
  uint32_t ID = 0;
  std::string User;
  std::string Station;
  std::string State;  // "active" or "disconnected"
  bool Console = false;
};

// Every order from the console decodes into this one record; a member fills the field whose
// name it equals without regard to case, unknown members are ignored.
struct Incoming {
  std::string Type;
  std::string SessionID;
  std::string Token;
  std::string TechName;
  std::string Name;
  std::string Server;
  std::string Version;
  std::string SHA256;
  std::string UninstallPw;
  int64_t Size = 0;
  std::optional<int64_t> WinSession;
  bool Safe = false;
  std::string ID;
  std::vector<WolTarget> Targets;
};

// Decodes one frame; nothing when it is not a JSON object of the record's shape.
std::optional<Incoming> decodeIncoming(std::string_view text);

nlohmann::json toJson(const UserSession& s);
// Lists are written as null when empty.
nlohmann::json sessionsJson(const std::vector<UserSession>& list);
nlohmann::json nicsJson(const std::vector<NIC>& list);
nlohmann::json stringsJson(const std::vector<std::string>& list);

}  // namespace tolvo::agent
