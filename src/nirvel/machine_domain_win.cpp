#include <windows.h>
#include <lm.h>

#include "base/text.h"
#include "nirvel/machine_domain.h"

namespace tolvo::nirvel {

std::string MachineDomain() {
  LPWSTR name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (NetGetJoinInformation(nullptr, &name, &status) != NERR_Success) return {};
  std::string out;
  if (name != nullptr && status != NetSetupUnjoined && status != NetSetupUnknownStatus) {
    out = base::narrow(name);
  }
  if (name != nullptr) NetApiBufferFree(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tolvo::nirvel
