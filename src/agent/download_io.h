// Inside the package only: what the update download needs from the system: a SHA-256 digest, a
// few random bytes for a file name, and a file created only if it does not exist yet. Linux uses
// OpenSSL and fopen; Windows uses BCrypt and the C runtime's exclusive open.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::agent::detail {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the system could not set the digest up; update and hex then do nothing useful.
  bool ready() const;
  void update(std::string_view piece);
  // The digest in lower-case hex; the object is spent afterwards.
  std::string hex();

  struct State;

 private:
  std::unique_ptr<State> st_;
};

base::Status randomBytes(std::span<unsigned char> out);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for binary writing only if nothing is there yet. `exists` tells that case apart.
base::Result<File> createExclusive(const std::filesystem::path& path, bool& exists);

std::string lowerHex(const unsigned char* p, std::size_t n);

}  // namespace tolvo::agent::detail
