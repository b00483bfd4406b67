#include "files/userfiles.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace tolvo::files {

namespace {

std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

std::string osNameFrom(const std::string& product, const std::string& version,
                       const std::string& build) {
  std::string name = product;
  long n = 0;
  auto [ptr, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
  if (ec != std::errc() || ptr != build.data() + build.size()) n = 0;
  if (n >= 22000) {
    if (auto at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
  }
  return std::string(base::trimSpace(fmt::format("{} {} ({})", name, version, build)));
}

bool isProtected(const std::filesystem::path& p, const std::filesystem::path& dataDir) {
  if (dataDir.empty()) return false;
  const auto item = resolved(p);
  const auto data = resolved(dataDir);
  auto i = item.begin();
  for (auto d = data.begin(); d != data.end(); ++d, ++i) {
    if (d->empty()) continue;  // the trailing separator of "C:\ProgramData\Tolvo\"
    if (i == item.end()) return false;
#ifdef _WIN32
    if (_wcsicmp(d->c_str(), i->c_str()) != 0) return false;
#else
    if (*d != *i) return false;
#endif
  }
  return true;
}

}  // namespace tolvo::files
