#include <windows.h>

#include <thread>

#include "nirvel/commands.h"

namespace tolvo::nirvel {

ReadSome standardInput(std::stop_token stop) {
  return [stop](char* buf, size_t max) -> long {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
    // An anonymous pipe cannot be waited on together with a stop event: look before reading.
    while (GetFileType(in) == FILE_TYPE_PIPE) {
      if (stop.stop_requested()) return 0;
      DWORD ready = 0;
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &ready, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
      }
      if (ready > 0) break;
      Sleep(50);
    }
    DWORD got = 0;
    if (!ReadFile(in, buf, DWORD(max), &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return long(got);
  };
}

}  // namespace tolvo::nirvel
