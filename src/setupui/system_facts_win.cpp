#include <windows.h>

#include "base/text.h"
#include "files/userfiles.h"
#include "setupui/enrol_form.h"

namespace tolvo::setupui {

std::string systemHostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return base::narrow({buf, n});
  n = 256;
  if (GetComputerNameW(buf, &n)) return base::narrow({buf, n});
  return {};
}

std::string systemOSName() {
  return files::osName();
}

}  // namespace tolvo::setupui
