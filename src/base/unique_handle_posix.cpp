#include <unistd.h>

#include "base/unique_handle.h"

namespace tolvo::base {

// Not retried on EINTR: on Linux the descriptor is gone whatever close reports.
void FdTraits::close(int fd) {
  ::close(fd);
}

}  // namespace tolvo::base
