// Counts calls into the C heap (malloc, calloc, realloc) by every library of the benchmark
// program, so that the codecs' own allocations inside libjpeg and zlib are visible too.
#pragma once

namespace tolvo::bench {
void startCountingMallocs();
long stopCountingMallocs();
}  // namespace tolvo::bench
