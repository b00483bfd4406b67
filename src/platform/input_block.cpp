#include "platform/input_block.h"

namespace tolvo::platform {

std::atomic<bool>& localInputBlocked() {
  static std::atomic<bool> blocked{false};
  return blocked;
}

}  // namespace tolvo::platform
