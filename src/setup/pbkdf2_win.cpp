#include <windows.h>

#include <bcrypt.h>
#include <fmt/format.h>

#include "setup/uninstall_password.h"

namespace tolvo::setup {

base::Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       std::uint32_t iterations, std::size_t length) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                            BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!BCRYPT_SUCCESS(st))
    return base::fail(fmt::format("BCryptOpenAlgorithmProvider: 0x{:08X}", ULONG(st)));
  std::string out(length, '\0');
  st = BCryptDeriveKeyPBKDF2(
      alg, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())), ULONG(password.size()),
      reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())), ULONG(salt.size()), iterations,
      reinterpret_cast<PUCHAR>(out.data()), ULONG(out.size()), 0);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(st))
    return base::fail(fmt::format("BCryptDeriveKeyPBKDF2: 0x{:08X}", ULONG(st)));
  return out;
}

}  // namespace tolvo::setup
