#include <io.h>

#include "base/unique_handle.h"

namespace tolvo::base {

void FdTraits::close(int fd) {
  ::_close(fd);
}

}  // namespace tolvo::base
