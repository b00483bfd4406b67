// Owned handles and Win32 error values (Windows files of this package only).
#pragma once

#include <windows.h>

#include <system_error>
#include <utility>

#include "base/error.h"

namespace tolvo::nirvel {

inline base::Error winError(DWORD code) {
  return base::Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()));
}
inline base::Error lastError() {
  return winError(GetLastError());
}

// An owned kernel handle; both null and INVALID_HANDLE_VALUE mean none.
class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE h) : h_(h) {}
  WinHandle(WinHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  WinHandle& operator=(WinHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Memory the system handed out with LocalAlloc (security descriptors, SID texts).
struct LocalFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};

}  // namespace tolvo::nirvel
