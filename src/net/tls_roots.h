// Inside the package only: the operating system's trusted root certificates for a TLS client
// context. On Linux that is OpenSSL's default store (/etc/ssl/certs); Windows keeps its roots in
// the certificate store, which OpenSSL does not read by itself.
#pragma once

#include <openssl/ssl.h>

#include "base/error.h"

namespace tolvo::net::detail {

base::Status addSystemRoots(SSL_CTX* ctx);

}  // namespace tolvo::net::detail
