// The package's name for an owned POSIX file descriptor (Linux files of this package only).
#pragma once

#include "base/unique_handle.h"

namespace tolvo::nirvel {

using PosixFd = base::UniqueFd;

}  // namespace tolvo::nirvel
