// Windows tests that start this test program again as a child or as a service, and read what
// they were started for from its command line.
#pragma once

#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <string>
#include <string_view>

namespace tolvo::nirvel::testing {

// The value of `flag` on this program's own command line (its last use); empty when absent.
inline std::wstring ownFlag(std::wstring_view flag) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring out;
  for (int i = 1; i < count; ++i) {
    std::wstring_view a = args[i];
    if (a.starts_with(flag)) out = a.substr(flag.size());
  }
  LocalFree(args);
  return out;
}

}  // namespace tolvo::nirvel::testing
