#include "agent/messages.h"

#include <algorithm>
#include <cctype>

namespace tolvo::agent {
namespace {

using nlohmann::json;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Each setter returns false when the value has the wrong shape; null leaves the field as is.
bool setText(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool setInt(const json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  out = v.get<int64_t>();
  return true;
}

bool setBool(const json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool setTarget(const json& v, WolTarget& t) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [k, m] : v.items()) {
    if (sameName(k, "mac") && !setText(m, t.Mac)) return false;
    if (sameName(k, "bcast") && !setText(m, t.Bcast)) return false;
  }
  return true;
}

bool setMember(std::string_view name, const json& v, Incoming& in) {
  struct TextField {
    std::string_view name;
    std::string Incoming::*field;
  };
  static constexpr TextField texts[] = {
      {"Type", &Incoming::Type},         {"SessionID", &Incoming::SessionID},
      {"Token", &Incoming::Token},       {"TechName", &Incoming::TechName},
      {"Name", &Incoming::Name},         {"Server", &Incoming::Server},
      {"Version", &Incoming::Version},   {"SHA256", &Incoming::SHA256},
      {"UninstallPw", &Incoming::UninstallPw}, {"ID", &Incoming::ID},
  };
  for (const auto& f : texts) {
    if (sameName(name, f.name)) return setText(v, in.*f.field);
  }
  if (sameName(name, "Size")) return setInt(v, in.Size);
  if (sameName(name, "Safe")) return setBool(v, in.Safe);
  if (sameName(name, "WinSession")) {
    if (v.is_null()) return true;
    int64_t n = 0;
    if (!setInt(v, n)) return false;
    in.WinSession = n;
    return true;
  }
  if (sameName(name, "Targets")) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    in.Targets.clear();
    for (const auto& e : v) {
      WolTarget t;
      if (!setTarget(e, t)) return false;
      in.Targets.push_back(std::move(t));
    }
    return true;
  }
  return true;  // unknown member
}

}  // namespace

std::optional<Incoming> decodeIncoming(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Incoming in;
  for (const auto& [k, v] : doc.items()) {
    if (!setMember(k, v, in)) return std::nullopt;
  }
  return in;
}

json toJson(const UserSession& s) {
  return json{{"id", s.ID}, {"user", s.User}, {"station", s.Station}, {"state", s.State},
              {"console", s.Console}};
}

json toJson(const NIC& n) { return json{{"mac", n.Mac}, {"ip", n.IP}, {"prefix", n.Prefix}}; }

template <typename T>
static json listJson(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  json arr = json::array();
  for (const auto& e : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      arr.push_back(e);
    } else {
      arr.push_back(toJson(e));
    }
  }
  return arr;
}

json sessionsJson(const std::vector<UserSession>& list) { return listJson(list); }
json nicsJson(const std::vector<NIC>& list) { return listJson(list); }
json stringsJson(const std::vector<std::string>& list) { return listJson(list); }

}  // namespace tolvo::agent
