#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "files/random.h"

namespace tolvo::files {

void randomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace tolvo::files
