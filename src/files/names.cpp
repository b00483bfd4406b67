#include "files/names.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"
#include "files/random.h"

namespace tolvo::files {
namespace {

constexpr std::size_t kMaxNameCodePoints = 150;
// Candidates whose status could not be read count as taken; this many in a row means the folder
// cannot be examined at all.
constexpr int kMaxFailedQueries = 100;
constexpr int kMaxCandidates = 100000;

bool reservedChar(char32_t c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
         c == '|' || c == '?' || c == '*';
}

bool reservedStem(std::string_view stem) {
  static constexpr std::array<std::string_view, 10> kDevices = {
      "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "LPT1", "LPT2", "LPT3"};
  for (auto d : kDevices) {
    if (base::equalFold(stem, d)) return true;
  }
  return false;
}

}  // namespace

std::string SafeName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  // "C:report.txt": a drive prefix left on the last element.
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    s.erase(0, 2);
  }

  std::string cleaned;
  cleaned.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = base::decodeUtf8(s, pos);
    if (reservedChar(c)) {
      cleaned.push_back('_');
    } else {
      base::appendUtf8(cleaned, c);
    }
  }

  std::string_view v = cleaned;
  while (!v.empty() && (v.front() == ' ' || v.front() == '.')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '.')) v.remove_suffix(1);
  std::string out = base::cutCodePoints(v, kMaxNameCodePoints);
  if (out.empty()) return "archivo";

  auto dot = out.rfind('.');
  std::string_view stem = std::string_view(out).substr(0, dot == std::string::npos ? out.size() : dot);
  if (reservedStem(stem)) out.insert(0, "_");
  return out;
}

std::filesystem::path utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string pathUtf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

base::Result<std::filesystem::path> uniquePath(const std::filesystem::path& dir,
                                               std::string_view name) {
  return uniquePath(dir, name, [](const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    return ec;
  });
}

base::Result<std::filesystem::path> uniquePath(const std::filesystem::path& dir,
                                               std::string_view name, const StatusQuery& query) {
  auto dot = name.rfind('.');
  std::string_view stem = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  int failedInRow = 0;
  for (int n = 0; n < kMaxCandidates; ++n) {
    auto candidate =
        dir / utf8Path(n == 0 ? std::string(name) : fmt::format("{} ({}){}", stem, n, ext));
    std::error_code ec = query(candidate);
    if (ec == std::errc::no_such_file_or_directory) return candidate;
    if (ec) {
      if (++failedInRow >= kMaxFailedQueries) {
        return base::fail(base::Error::fromCode(ec, "no se puede buscar un nombre libre"));
      }
    } else {
      failedInRow = 0;
    }
  }
  return base::fail("no hay ningún nombre libre para " + std::string(name));
}

std::string newID() {
  std::array<unsigned char, 8> bytes{};
  randomBytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(16);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace tolvo::files
