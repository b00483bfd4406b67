#include <openssl/evp.h>

#include "setup/uninstall_password.h"

namespace tolvo::setup {

base::Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        int(iterations), EVP_sha256(), int(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return base::fail("PBKDF2: la biblioteca criptográfica no ha podido derivar la clave");
  }
  return out;
}

}  // namespace tolvo::setup
