#include "ipc/pipe.h"

namespace tolvo::ipc {

std::string_view pipeSDDL(Access access) {
  switch (access) {
    // Interactive users get 0x12019b: read and write the data, attributes and extended
    // attributes, read the access list, synchronise. That is generic read and write without
    // FILE_CREATE_PIPE_INSTANCE (0x4), which generic write carries on a pipe and which would let
    // any user add instances of the service's pipe and answer other users' requests.
    case Access::LocalUsers: return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
    case Access::SystemOnly: return "D:P(A;;GA;;;SY)";
  }
  return "D:P(A;;GA;;;SY)";
}

}  // namespace tolvo::ipc
