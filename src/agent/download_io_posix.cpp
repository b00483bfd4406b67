#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>

#include "agent/download_io.h"

namespace tolvo::agent::detail {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Sha256::Sha256() : st_(std::make_unique<State>()) {
  st_->ctx = EVP_MD_CTX_new();
  st_->ok = st_->ctx != nullptr && EVP_DigestInit_ex(st_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (st_->ctx) EVP_MD_CTX_free(st_->ctx);
}

bool Sha256::ready() const {
  return st_->ok;
}

void Sha256::update(std::string_view piece) {
  if (st_->ok) EVP_DigestUpdate(st_->ctx, piece.data(), piece.size());
}

std::string Sha256::hex() {
  if (!st_->ok) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(st_->ctx, md, &len);
  st_->ok = false;
  return lowerHex(md, len);
}

base::Status randomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::fail("sin fuente de números aleatorios");
  }
  return base::ok();
}

base::Result<File> createExclusive(const std::filesystem::path& path, bool& exists) {
  errno = 0;
  File f(std::fopen(path.string().c_str(), "wbx"));
  exists = !f && errno == EEXIST;
  if (!f) return base::fail(base::Error::fromErrno(errno, "no se pudo crear " + path.string()));
  return f;
}

}  // namespace tolvo::agent::detail
