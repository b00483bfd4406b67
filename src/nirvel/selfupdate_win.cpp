#include <windows.h>

#include <filesystem>

#include "base/text.h"
#include "nirvel/selfupdate.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {

base::Status ApplyUpdate(const std::string& file, const std::string& version) {
  std::wstring exe = base::wide(file);
  std::wstring dir = std::filesystem::path(exe).parent_path().wstring();
  std::wstring cmd = base::wide(base::quoteWindowsArg(file) + " " +
                                base::quoteWindowsArg("--actualizar-servicio=" + version));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The updater outlives the service it stops: no console, a group of its own, detached.
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr,
                      dir.c_str(), &si, &pi)) {
    return base::fail("no se pudo lanzar el actualizador", lastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::ok();
}

}  // namespace tolvo::nirvel
