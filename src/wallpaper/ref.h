// The session process's side of the plain desktop: a count of the holders that want it. The
// first holder switches it on and the last one to leave switches it off; the switching runs under
// the count's lock, so on and off reach the user's desktop one after the other.
#pragma once

#include <functional>
#include <mutex>

#include "platform/platform.h"

namespace tolvo::wallpaper {

class Ref final : public platform::PlainDesktop {
 public:
  explicit Ref(std::function<void(bool plain)> apply) : apply_(std::move(apply)) {}
  void acquire() override;
  // Without a holder nothing happens.
  void release() override;

 private:
  std::function<void(bool)> apply_;
  std::mutex mu_;
  int n_ = 0;  // guarded by mu_
};

}  // namespace tolvo::wallpaper
