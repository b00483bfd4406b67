// Built only by the native Windows build (Boost and OpenSSL from vcpkg); the Linux and cross
// builds do not compile this file.
#include <wincrypt.h>
#include <windows.h>

#include <openssl/x509.h>

#include "net/tls_roots.h"

namespace tolvo::net::detail {

base::Status addSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return base::fail("no se puede abrir el almacén de certificados raíz de Windows");
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot parse is simply not trusted
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  if (added == 0) return base::fail("el almacén de certificados raíz de Windows está vacío");
  return base::ok();
}

}  // namespace tolvo::net::detail
