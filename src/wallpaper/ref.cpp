#include "wallpaper/ref.h"

namespace tolvo::wallpaper {

void Ref::acquire() {
  std::lock_guard lock(mu_);
  if (n_++ == 0 && apply_) apply_(true);
}

void Ref::release() {
  std::lock_guard lock(mu_);
  if (n_ == 0) return;
  if (--n_ == 0 && apply_) apply_(false);
}

}  // namespace tolvo::wallpaper
