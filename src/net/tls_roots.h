// Inside the package only: the operating system's trusted root certificates for an OpenSSL client
// context (OpenSSL's default store, /etc/ssl/certs). The Windows build leaves trust to WinHTTP,
// which reads the system certificate store itself.
#pragma once

#include <openssl/ssl.h>

#include "base/error.h"

namespace tolvo::net::detail {

base::Status addSystemRoots(SSL_CTX* ctx);

}  // namespace tolvo::net::detail
