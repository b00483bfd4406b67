#include <windows.h>

#include <fmt/format.h>
#include <memory>

#include "base/text.h"
#include "nirvel/hidden.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {


}  // namespace

base::Status hidden(std::string_view program, const std::vector<std::string>& arguments) {
  auto failedToRun = [&](base::Error cause) {
    return base::fail(hiddenFailure(program, cause.text(), ""));
  };
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return failedToRun(lastError());
  WinHandle readEnd(r), writeEnd(w);
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  WinHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (!nul) return failedToRun(lastError());

  // Only the two handles meant for the child are inherited, even while other threads of the
  // process create inheritable handles of their own.
  auto inheritOnly = InheritOnly::make({writeEnd.get(), nul.get()});
  if (!inheritOnly) return failedToRun(inheritOnly.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = inheritOnly->get();

  std::vector<std::string> line{std::string(program)};
  line.insert(line.end(), arguments.begin(), arguments.end());
  std::wstring cmdline = base::wide(base::joinWindowsArgs(line));
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return failedToRun(lastError());
  }
  WinHandle process(pi.hProcess), thread(pi.hThread);
  // Our copies must go, or the pipe never reports its end.
  writeEnd.reset();
  nul.reset();

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    output.append(buf, n);
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return base::fail(hiddenFailure(program, lastError().text(), output));
  }
  if (code == 0) return base::ok();
  return base::fail(hiddenFailure(program, fmt::format("código de salida {}", code), output));
}

}  // namespace tolvo::nirvel
