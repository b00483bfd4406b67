// A hidden child process in a job of its own, its output read on a thread while the parent
// waits with the time limit; at the limit the whole job (the child and whatever it started) is
// ended.
#include <windows.h>

#include <system_error>

#include "base/text.h"
#include "base/win_handle_win.h"
#include "sysinfo/run.h"

namespace tolvo::sysinfo {

namespace {

base::Error lastError(const std::string& prefix) {
  return base::Error::fromCode(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()), prefix);
}

RunOutput runHidden(const RunRequest& req) {
  RunOutput out;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) {
    out.status = base::fail(lastError("no se puede crear la tubería"));
    return out;
  }
  base::WinHandle readEnd(rd), writeEnd(wr);
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  base::WinHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    OPEN_EXISTING, 0, nullptr));
  base::WinHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &lim, sizeof lim);
  }

  std::vector<std::string> all{req.program};
  all.insert(all.end(), req.args.begin(), req.args.end());
  std::wstring cmdline = base::wide(base::joinWindowsArgs(all));
  const std::wstring program = base::wide(req.program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul ? nul.get() : nullptr;
  si.hStdOutput = writeEnd.get();
  si.hStdError = req.withStderr ? writeEnd.get() : (nul ? nul.get() : nullptr);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &si, &pi)) {
    out.status = base::fail(lastError("no se puede iniciar " + req.program));
    return out;
  }
  base::WinHandle process(pi.hProcess), thread(pi.hThread);
  if (job) ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  writeEnd.reset();  // the child holds the only write end now: its exit ends the reading

  // The pipe is read only as far as it holds data, between short waits for the child: nothing
  // blocks on a pipe that something the child started keeps open after it has gone.
  std::string collected;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) {
        return;
      }
      DWORD n = 0;
      if (!::ReadFile(readEnd.get(), buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) ||
          n == 0) {
        return;
      }
      collected.append(buf, n);
    }
  };
  const ULONGLONG start = ::GetTickCount64();
  const ULONGLONG limit = req.limit.count() > 0 ? static_cast<ULONGLONG>(req.limit.count()) : 0;
  bool timedOut = false;
  for (;;) {
    drain();
    if (::WaitForSingleObject(process.get(), 20) == WAIT_OBJECT_0) break;
    if (limit != 0 && ::GetTickCount64() - start >= limit) {
      timedOut = true;
      if (job) {
        ::TerminateJobObject(job.get(), 1);
      } else {
        ::TerminateProcess(process.get(), 1);
      }
      ::WaitForSingleObject(process.get(), 5000);
      break;
    }
  }
  drain();
  out.output = std::move(collected);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  if (timedOut) {
    out.status = base::fail("no ha terminado en " + std::to_string(req.limit.count() / 1000) +
                            " s y se ha detenido");
  } else if (code != 0) {
    out.status = base::fail("ha terminado con el código " + std::to_string(code));
  }
  return out;
}

}  // namespace

Runner systemRunner() {
  return runHidden;
}

}  // namespace tolvo::sysinfo
