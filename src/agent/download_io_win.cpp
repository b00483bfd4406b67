#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/download_io.h"

namespace tolvo::agent::detail {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
  st_->ok =
      BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&st_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
      BCRYPT_SUCCESS(BCryptCreateHash(st_->alg, &st_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (st_->hash) BCryptDestroyHash(st_->hash);
  if (st_->alg) BCryptCloseAlgorithmProvider(st_->alg, 0);
}

bool Sha256::ready() const {
  return st_->ok;
}

void Sha256::update(std::string_view piece) {
  // BCrypt takes a ULONG length: hand over large pieces in parts.
  while (st_->ok && !piece.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(piece.size(), 1u << 30));
    st_->ok = BCRYPT_SUCCESS(
        BCryptHashData(st_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())), n, 0));
    piece.remove_prefix(n);
  }
}

std::string Sha256::hex() {
  if (!st_->ok) return {};
  unsigned char md[32];
  st_->ok = false;
  if (!BCRYPT_SUCCESS(BCryptFinishHash(st_->hash, md, sizeof md, 0))) return {};
  return lowerHex(md, sizeof md);
}

base::Status randomBytes(std::span<unsigned char> out) {
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return base::fail("sin fuente de números aleatorios");
  }
  return base::ok();
}

base::Result<File> createExclusive(const std::filesystem::path& path, bool& exists) {
  // The C runtime here knows no "x" mode; its low-level open does the same with O_EXCL.
  const int fd = _wopen(path.wstring().c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    const int err = errno;
    exists = err == EEXIST;
    return base::fail(base::Error::fromErrno(err, "no se pudo crear " + path.string()));
  }
  exists = false;
  File f(_fdopen(fd, "wb"));
  if (!f) {
    const int err = errno;
    _close(fd);
    return base::fail(base::Error::fromErrno(err, "no se pudo crear " + path.string()));
  }
  return f;
}

}  // namespace tolvo::agent::detail
