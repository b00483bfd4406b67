#include "nirvel/connlog.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nirvel/datadir.h"

namespace tolvo::nirvel {
namespace {

using namespace std::chrono;
using json = nlohmann::json;

std::string eventLine(const std::string& session, const std::string& tech,
                      const std::string& winUser, bool console, std::optional<base::SysTime> start,
                      std::optional<base::SysTime> end) {
  json j = json::object();
  j["s"] = session;
  if (!tech.empty()) j["t"] = tech;
  if (!winUser.empty()) j["u"] = winUser;
  if (console) j["c"] = true;
  j["a"] = base::formatRFC3339Nano(start);
  j["b"] = base::formatRFC3339Nano(end);
  return j.dump() + "\n";
}

std::optional<base::SysTime> eventTime(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto t = base::parseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Number of UTF-8 code points.
size_t codePoints(const std::string& s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// The first n code points.
std::string firstCodePoints(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second;
};

Civil civil(base::SysTime t, const ZoneOffset& offset) {
  auto local = floor<seconds>(t) + seconds(offset(t));
  auto d = floor<days>(local);
  year_month_day ymd(d);
  hh_mm_ss hms(local - d);
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
          int(hms.minutes().count()), int(hms.seconds().count())};
}

std::string dateText(const Civil& c) { return fmt::format("{:02}/{:02}/{:04}", c.day, c.month, c.year); }
std::string timeText(const Civil& c) {
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// A name read from the log on one line of the report: control characters (line breaks among
// them) would start lines of their own.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return s;
}

// The time between two instants anywhere in the clock's range, which can be more than
// nanoseconds hold; far beyond any connection it is cut to a century.
nanoseconds between(base::SysTime from, base::SysTime to) {
  constexpr long long kCentury = 100LL * 366 * 86400;
  const long long secs = floor<seconds>(to).time_since_epoch().count() -
                         floor<seconds>(from).time_since_epoch().count();
  if (secs > kCentury || secs < -kCentury) return seconds(std::clamp(secs, -kCentury, kCentury));
  return to - from;
}

}  // namespace

void ConnectionLog::logConnEvent(const std::string& session, const std::string& tech,
                                 const std::string& winUser, bool console,
                                 std::optional<base::SysTime> start,
                                 std::optional<base::SysTime> end) {
  std::string line = eventLine(session, tech, winUser, console, start, end);
  std::lock_guard lock(mu_);
  std::error_code ec;
  bool existed = std::filesystem::exists(path_, ec);
  {
    std::ofstream f(path_, std::ios::binary | std::ios::app);
    if (!f) return;
    if (!existed) {
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write, ec);
    }
    f.write(line.data(), std::streamsize(line.size()));
  }
  auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size > kTrimAbove) trimLocked();
}

void ConnectionLog::trimLocked() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  std::string all = ss.str();
  auto first = all.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return;
  auto last = all.find_last_not_of(" \t\r\n\v\f");
  all = all.substr(first, last - first + 1);
  std::vector<std::string_view> lines;
  std::string_view rest(all);
  while (true) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() <= kKeepLines) return;
  std::string out;
  for (size_t i = lines.size() - kKeepLines; i < lines.size(); ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  // Write beside and rename, so that a failure never leaves a half-written log.
  auto tmp = path_;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o.write(out.data(), std::streamsize(out.size()))) return;
  }
  std::error_code ec;
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(tmp, path_, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

std::vector<ConnectionRecord> ConnectionLog::RecentConnections(size_t n) {
  struct Merged {
    ConnectionRecord rec;
    bool started = false;
  };
  std::vector<std::pair<std::string, Merged>> bySession;
  {
    std::lock_guard lock(mu_);
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > kLongestLine) break;
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      std::string session = text(j, "s");
      if (session.empty()) continue;
      auto it = std::find_if(bySession.begin(), bySession.end(),
                             [&](const auto& p) { return p.first == session; });
      if (it == bySession.end()) {
        bySession.emplace_back(session, Merged{});
        it = std::prev(bySession.end());
      }
      Merged& m = it->second;
      if (auto start = eventTime(j, "a")) {
        m.started = true;
        m.rec.Start = *start;
        m.rec.Tech = text(j, "t");
        m.rec.WinUser = text(j, "u");
        auto c = j.find("c");
        m.rec.Console = c != j.end() && c->is_boolean() && c->get<bool>();
        // A helper started again for the same session (after "trasladar" or a crash) opens
        // the connection again: the end of its earlier run is no longer its end.
        m.rec.End.reset();
      }
      if (auto end = eventTime(j, "b")) m.rec.End = *end;
    }
  }
  std::vector<ConnectionRecord> out;
  for (auto& [id, m] : bySession) {
    if (m.started) out.push_back(std::move(m.rec));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Start > b.Start; });
  if (out.size() > n) out.resize(n);
  return out;
}

std::filesystem::path connLogPath() {
  auto dir = serviceDataDir();
  return dir ? std::filesystem::path(*dir) / "conexiones.log" : std::filesystem::path();
}

std::string padColumn(const std::string& text, size_t width) {
  size_t len = codePoints(text);
  if (len < width) return text + std::string(width - len, ' ');
  return firstCodePoints(text, width - 1) + " ";
}

std::string connectionDuration(std::chrono::nanoseconds d) {
  // Nearest whole minute, halves away from zero.
  long long ns = d.count();
  const long long minute = 60'000'000'000LL;
  long long minutes = ns >= 0 ? (ns + minute / 2) / minute : -((-ns + minute / 2) / minute);
  if (minutes < 1) return "< 1 min";
  if (minutes < 60) return fmt::format("{} min", minutes);
  return fmt::format("{} h {:02} min", minutes / 60, minutes % 60);
}

std::string ConnectionReport(const std::string& computerLabel,
                             const std::vector<ConnectionRecord>& records, base::SysTime now,
                             const ZoneOffset& offset) {
  const std::string crlf = "\r\n";
  std::string out;
  out += "Tolvo Nirvel · Registro de las últimas conexiones" + crlf;
  out += "Equipo: " + oneLine(computerLabel) + crlf;
  Civil n = civil(now, offset);
  out += fmt::format("Generado: {} {:02}:{:02}", dateText(n), n.hour, n.minute) + crlf;
  out += fmt::format("Conexiones: {} (como máximo las 100 últimas)", records.size()) + crlf;
  out += crlf;
  if (records.empty()) {
    out += "Todavía no se ha conectado ningún técnico a este equipo con Tolvo." + crlf;
    return out;
  }
  out += padColumn("Fecha", 12) + padColumn("Inicio", 9) + padColumn("Fin", 9) +
         padColumn("Duración", 12) + padColumn("Técnico", 28) + "Usuario de Windows" + crlf;
  out += std::string(100, '-') + crlf;
  for (const auto& r : records) {
    Civil s = civil(r.Start, offset);
    std::string end = "en curso", dur;
    if (r.End) {
      end = timeText(civil(*r.End, offset));
      dur = connectionDuration(between(r.Start, *r.End));
    }
    std::string user = r.WinUser.empty() ? "(pantalla de inicio de sesión)" : oneLine(r.WinUser);
    if (r.Console) {
      user += " · consola";
    } else if (!r.WinUser.empty()) {
      user += " · Escritorio remoto";
    }
    out += padColumn(dateText(s), 12) + padColumn(timeText(s), 9) + padColumn(end, 9) +
           padColumn(dur, 12) + padColumn(oneLine(r.Tech), 28) + user + crlf;
  }
  return out;
}

}  // namespace tolvo::nirvel
