// Win32 error values, memory the system hands out, and the handles a child inherits (Windows
// files of this package only).
#pragma once

#include <windows.h>

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/win_handle_win.h"

namespace tolvo::nirvel {

inline base::Error winError(DWORD code) {
  return base::Error::fromCode(std::error_code(static_cast<int>(code), std::system_category()));
}
inline base::Error lastError() {
  return winError(GetLastError());
}

// Memory the system handed out with LocalAlloc (security descriptors, SID texts).
struct LocalFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) LocalFree(p);
  }
};

// A process attribute list naming the only handles a child inherits: without it a child gets
// every inheritable handle of the process, including those other threads make meanwhile.
// Passed with EXTENDED_STARTUPINFO_PRESENT; the handles must stay open until the start.
class InheritOnly {
 public:
  static base::Result<InheritOnly> make(std::vector<HANDLE> handles) {
    InheritOnly out;
    out.handles_ = std::make_unique<std::vector<HANDLE>>(std::move(handles));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    out.storage_ = std::make_unique<char[]>(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(out.storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return base::fail(lastError());
    out.list_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, out.handles_->data(),
                                   out.handles_->size() * sizeof(HANDLE), nullptr, nullptr)) {
      return base::fail(lastError());
    }
    return out;
  }
  InheritOnly(InheritOnly&& o) noexcept
      : handles_(std::move(o.handles_)),
        storage_(std::move(o.storage_)),
        list_(std::exchange(o.list_, nullptr)) {}
  InheritOnly& operator=(InheritOnly&&) = delete;
  InheritOnly(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  InheritOnly() = default;
  std::unique_ptr<std::vector<HANDLE>> handles_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace tolvo::nirvel
