#include "files/userfiles.h"

namespace tolvo::files {

namespace {

std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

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
