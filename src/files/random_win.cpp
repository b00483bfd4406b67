#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "files/random.h"

namespace tolvo::files {

void randomBytes(unsigned char* out, std::size_t n) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::abort();
  }
}

}  // namespace tolvo::files
