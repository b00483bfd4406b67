// Heap-allocation counting for tests and benchmarks; the program that uses it links a
// replacement of the global operator new that reports to these functions.
#pragma once

namespace tolvo::codec::testing {
void startCountingAllocations();
// Allocations made by any thread since the start.
long stopCountingAllocations();
}  // namespace tolvo::codec::testing
