#include "nirvel/datadir.h"

#include <fmt/format.h>

namespace tolvo::nirvel {
namespace {

bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char sepOf(PathStyle style) {
  return style == PathStyle::Windows ? '\\' : '/';
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b, PathStyle style) {
  if (style == PathStyle::Posix) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Length of the volume at the start of a Windows path: "C:" or "\\server\share".
std::size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSep(p[0], style) && isSep(p[1], style) && !isSep(p[2], style) &&
      p[2] != '.' && p[2] != '?') {
    std::size_t i = 3;
    while (i < p.size() && !isSep(p[i], style)) ++i;  // server
    if (i + 1 < p.size() && !isSep(p[i + 1], style)) {
      ++i;
      while (i < p.size() && !isSep(p[i], style)) ++i;  // share
      return i;
    }
  }
  return 0;
}

struct Split {
  std::string volume;
  bool rooted = false;
  std::vector<std::string> elems;
};

Split splitClean(std::string_view path, PathStyle style) {
  Split out;
  std::size_t vol = volumeLength(path, style);
  out.volume = std::string(path.substr(0, vol));
  if (style == PathStyle::Windows) {
    for (char& c : out.volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(vol);
  out.rooted = !rest.empty() && isSep(rest[0], style);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i], style)) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSep(rest[i], style)) ++i;
    std::string_view e = rest.substr(start, i - start);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.elems.empty() && out.elems.back() != "..") {
        out.elems.pop_back();
      } else if (!out.rooted) {
        out.elems.emplace_back("..");
      }
      continue;
    }
    out.elems.emplace_back(e);
  }
  return out;
}

std::string join(const std::vector<std::string>& elems, std::size_t from, char sep) {
  std::string out;
  for (std::size_t i = from; i < elems.size(); ++i) {
    if (!out.empty()) out += sep;
    out += elems[i];
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  Split s = splitClean(path, style);
  char sep = sepOf(style);
  std::string out = s.volume;
  if (s.rooted) out += sep;
  std::string body = join(s.elems, 0, sep);
  if (body.empty() && !s.rooted) body = ".";
  out += body;
  return out;
}

std::optional<std::string> relativePath(std::string_view base, std::string_view target,
                                        PathStyle style) {
  Split b = splitClean(base, style);
  Split t = splitClean(target, style);
  if (!sameName(b.volume, t.volume, style) || b.rooted != t.rooted) return std::nullopt;
  std::size_t common = 0;
  while (common < b.elems.size() && common < t.elems.size() &&
         sameName(b.elems[common], t.elems[common], style)) {
    ++common;
  }
  char sep = sepOf(style);
  std::string out;
  for (std::size_t i = common; i < b.elems.size(); ++i) {
    if (b.elems[i] == "..") return std::nullopt;  // the climb cannot be undone by name
    if (!out.empty()) out += sep;
    out += "..";
  }
  std::string rest = join(t.elems, common, sep);
  if (!rest.empty()) {
    if (!out.empty()) out += sep;
    out += rest;
  }
  if (out.empty()) out = ".";
  return out;
}

std::optional<std::vector<std::string>> subLevels(std::string_view sub, PathStyle style) {
  Split s = splitClean(sub, style);
  if (!s.volume.empty() || s.rooted) return std::nullopt;
  if (!s.elems.empty() && s.elems.front() == "..") return std::nullopt;
  return s.elems;
}

std::string asideName(std::string_view path, std::int64_t unixNanos) {
  return fmt::format("{}.no-confiable-{}", path, unixNanos);
}

base::Result<std::string> SecureDataDir(std::string_view sub) {
  auto base = BaseDataDir();
  if (!base) return std::unexpected(base.error());
  PathStyle style = nativePathStyle();
  auto levels = subLevels(sub, style);
  if (!levels) {
    // A level list that leaves the base would secure (and rewrite the access list of) a
    // folder the tree does not own.
    return base::fail(fmt::format("{} no está bajo {}", sub, *base));
  }
  if (auto st = ensureSecureDir(*base, kBaseProtection, isTrustedOwner); !st) {
    return std::unexpected(st.error());
  }
  std::string path = *base;
  for (const std::string& level : *levels) {
    path += sepOf(style);
    path += level;
    if (auto st = ensureSecureDir(path, kInnerProtection, isTrustedOwner); !st) {
      return std::unexpected(st.error());
    }
  }
  return path;
}

base::Result<std::string> secureDirFor(std::string_view dir) {
  auto base = BaseDataDir();
  if (!base) return std::unexpected(base.error());
  PathStyle style = nativePathStyle();
  auto rel = relativePath(*base, dir, style);
  std::string climb = std::string("..") + sepOf(style);
  if (!rel || *rel == ".." || rel->starts_with(climb)) {
    return base::fail(fmt::format("{} no está bajo {}", dir, *base));
  }
  return SecureDataDir(*rel);
}

base::Result<std::string> serviceDataDir() {
  auto base = BaseDataDir();
  if (!base) return base;
  return *base + sepOf(nativePathStyle()) + std::string(kServiceDataSub);
}

}  // namespace tolvo::nirvel
