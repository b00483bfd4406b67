#include "ipc/pipe.h"

namespace tolvo::ipc {

std::string_view pipeSDDL(Access access) {
  switch (access) {
    case Access::LocalUsers: return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
    case Access::SystemOnly: return "D:P(A;;GA;;;SY)";
  }
  return "D:P(A;;GA;;;SY)";
}

}  // namespace tolvo::ipc
