#include "net/tls_roots.h"

namespace tolvo::net::detail {

base::Status addSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::fail("no se pueden cargar los certificados raíz del sistema");
  }
  return base::ok();
}

}  // namespace tolvo::net::detail
