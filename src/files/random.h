// The system's cryptographic random source.
#pragma once

#include <cstddef>

namespace tolvo::files {

// Fills `out` with `n` random bytes. The source does not fail on supported systems; if it ever
// does the process ends rather than hand out a predictable id.
void randomBytes(unsigned char* out, std::size_t n);

}  // namespace tolvo::files
