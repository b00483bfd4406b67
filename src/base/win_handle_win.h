// The owner of a Windows kernel handle (process, thread, token, event, file, pipe). Windows files
// only.
#pragma once

#include <windows.h>

#include "base/unique_handle.h"

namespace tolvo::base {

// Both null and INVALID_HANDLE_VALUE mean none: the calls that make handles fail with one or
// the other (CreateFileW with the second, most others with the first).
struct WinHandleTraits {
  using Value = HANDLE;
  static constexpr HANDLE none() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::CloseHandle(h); }
};
using WinHandle = UniqueHandle<WinHandleTraits>;

}  // namespace tolvo::base
