// Owned handles and Win32 error values (Windows files of this package only).
#pragma once

#include <windows.h>

#include <system_error>

#include "base/error.h"
#include "base/win_handle_win.h"

namespace tolvo::nirvel {

inline base::Error winError(DWORD code) {
  return base::Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()));
}
inline base::Error lastError() {
  return winError(GetLastError());
}

// An owned kernel handle; both null and INVALID_HANDLE_VALUE mean none.
using WinHandle = base::WinHandle;

// Memory the system handed out with LocalAlloc (security descriptors, SID texts).
struct LocalFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};

}  // namespace tolvo::nirvel
