#include "agent/messages.h"

#include "base/json.h"

namespace tolvo::agent {
namespace {

using nlohmann::json;

// One wake-up target; a null element stays an empty target.
void readTarget(base::JsonReader& outer, const base::Json& v, WolTarget& t) {
  if (v.is_null()) return;
  base::JsonReader r(v);
  r.read("mac", t.mac).read("bcast", t.bcast);
  if (!r.ok()) outer.setError(r.error());
}

void fill(base::JsonReader& r, Incoming& in) {
  r.read("Type", in.Type)
      .read("SessionID", in.SessionID)
      .read("Token", in.Token)
      .read("TechName", in.TechName)
      .read("Name", in.Name)
      .read("Server", in.Server)
      .read("Version", in.Version)
      .read("SHA256", in.SHA256)
      .read("UninstallPw", in.UninstallPw)
      .read("Size", in.Size)
      .read("Safe", in.Safe)
      .read("ID", in.ID);
  if (const auto* w = r.member("WinSession"); w && !w->is_null()) {
    std::int64_t v = 0;
    r.read("WinSession", v);
    in.WinSession = v;
  }
  std::vector<base::Json> targets;
  r.read("Targets", targets);
  for (const auto& t : targets) {
    readTarget(r, t, in.Targets.emplace_back());
  }
}

}  // namespace

std::optional<Incoming> decodeIncoming(std::string_view text) {
  auto in = base::decodeJson<Incoming>(text, fill);
  if (!in) return std::nullopt;
  return std::move(*in);
}

json toJson(const UserSession& s) {
  return json{{"id", s.ID},
              {"user", s.User},
              {"station", s.Station},
              {"state", s.State},
              {"console", s.Console}};
}

// The members of netinfo's NIC; written here so that every list uses the same JSON type.
static json nicJson(const NIC& n) {
  return json{{"mac", n.mac}, {"ip", n.ip}, {"prefix", n.prefix}};
}

template <typename T>
static json listJson(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  json arr = json::array();
  for (const auto& e : list) {
    if constexpr (std::is_same_v<T, std::string>) {
      arr.push_back(e);
    } else if constexpr (std::is_same_v<T, NIC>) {
      arr.push_back(nicJson(e));
    } else {
      arr.push_back(toJson(e));
    }
  }
  return arr;
}

json sessionsJson(const std::vector<UserSession>& list) {
  return listJson(list);
}
json nicsJson(const std::vector<NIC>& list) {
  return listJson(list);
}
json stringsJson(const std::vector<std::string>& list) {
  return listJson(list);
}

}  // namespace tolvo::agent
