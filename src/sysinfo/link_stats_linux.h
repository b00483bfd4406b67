// The interfaces' 64-bit byte counters from the kernel's routing socket, for the calling
// thread's network namespace. getifaddrs carries only 32-bit ones, which a busy link wraps in
// seconds.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

namespace tolvo::sysinfo {

// Interface index → (bytes received, bytes sent); empty when the kernel cannot be asked.
std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> linkCounters64();

}  // namespace tolvo::sysinfo
