// One owner for every operating-system handle: a descriptor, a kernel handle, a GDI object, a
// hook. `Traits` says what "none" is, which values are real, and how one is given back:
//
//   struct Traits {
//     using Value = ...;
//     static constexpr Value none();
//     static bool valid(Value v);   // false for every value that must not be closed
//     static void close(Value v);   // called only for valid values
//   };
//
// The owner is move-only; moving leaves `none()` behind.
#pragma once

#include <utility>

namespace tolvo::base {

template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value v) : v_(v) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : v_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Value get() const { return v_; }
  bool valid() const { return Traits::valid(v_); }
  explicit operator bool() const { return valid(); }
  // Gives the value up without closing it.
  [[nodiscard]] Value release() { return std::exchange(v_, Traits::none()); }
  // Closes the value held (when it is a real one) and takes `v`. Taking the value already held
  // keeps it open.
  void reset(Value v = Traits::none()) {
    const Value old = std::exchange(v_, v);
    if (old != v && Traits::valid(old)) Traits::close(old);
  }

 private:
  Value v_ = Traits::none();
};

// Traits for handles whose only "none" is the zero value and that are closed by `Close`.
template <typename T, auto Close>
struct ZeroIsNone {
  using Value = T;
  static constexpr T none() { return T{}; }
  static bool valid(T v) { return v != T{}; }
  static void close(T v) { Close(v); }
};

// A file descriptor: POSIX `close` on Linux, the C runtime's `_close` on Windows. Negative is
// none.
struct FdTraits {
  using Value = int;
  static constexpr int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  static void close(int fd);
};
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace tolvo::base
