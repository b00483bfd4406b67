// Helpers on Windows: the service's own token, duplicated and moved into the chosen session,
// starts the program on "winsta0\default" with the read end of an anonymous pipe as its
// standard input.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/text.h"
#include "nirvel/helpers.h"
#include "nirvel/win_handle.h"

namespace tolvo::nirvel {
namespace {

class WinHelper final : public HelperProcess {
 public:
  WinHelper(base::WinHandle process, base::WinHandle input, DWORD pid)
      : process_(std::move(process)), input_(std::move(input)), pid_(pid) {}

  long pid() const override { return long(pid_); }

  base::Status write(std::string_view data, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    if (!input_) return base::fail("ayudante cerrado");
    // An anonymous pipe has no overlapped writes: a write blocked on a full pipe is cancelled
    // from the stopping thread, again and again until this thread has left it (a cancel that
    // comes just before the write begins finds nothing to cancel).
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    base::WinHandle thread(self);
    std::atomic<bool> writing{true};
    const DWORD writer = GetCurrentThreadId();
    std::stop_callback onStop(stop, [&] {
      if (GetCurrentThreadId() == writer) return;  // already stopped: the loop sees it
      while (writing.load()) {
        if (thread) CancelSynchronousIo(thread.get());
        Sleep(1);
      }
    });
    base::Status out = base::ok();
    while (!data.empty()) {
      if (stop.stop_requested()) {
        out = base::fail("el ayudante no lee sus órdenes");
        break;
      }
      DWORD n = 0;
      if (!WriteFile(input_.get(), data.data(), DWORD(data.size()), &n, nullptr)) {
        DWORD err = GetLastError();
        out = base::fail(err == ERROR_OPERATION_ABORTED
                             ? base::Error("el ayudante no lee sus órdenes")
                             : lastError());
        break;
      }
      data.remove_prefix(n);
    }
    writing = false;
    return out;
  }

  void kill() override { TerminateProcess(process_.get(), 1); }

  std::optional<int> wait(std::stop_token stop) override {
    base::WinHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::stop_callback onStop(stop, [h = wake.get()] { SetEvent(h); });
    HANDLE both[2] = {process_.get(), wake.get()};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return -1;
    return int(code);
  }

  void closeInput() override {
    std::lock_guard lock(mu_);
    input_.reset();
  }

 private:
  base::WinHandle process_;
  std::mutex mu_;
  base::WinHandle input_;  // guarded by mu_
  DWORD pid_;
};

base::Result<base::WinHandle> systemTokenFor(uint32_t session) {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
    return base::fail("OpenProcessToken", lastError());
  }
  base::WinHandle self(own);
  HANDLE dup = nullptr;
  if (!DuplicateTokenEx(self.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                        &dup)) {
    return base::fail("DuplicateTokenEx", lastError());
  }
  base::WinHandle token(dup);
  DWORD id = session;
  if (!SetTokenInformation(token.get(), TokenSessionId, &id, sizeof id)) {
    return base::fail("SetTokenInformation", lastError());
  }
  return token;
}

class WinLauncher final : public Launcher {
 public:
  base::Result<std::unique_ptr<HelperProcess>> start(const LaunchSpec& launch) override {
    auto token = systemTokenFor(launch.session);
    if (!token) return base::fail(token.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return base::fail("CreatePipe", lastError());
    base::WinHandle readEnd(r);
    base::WinHandle writeEnd(w);
    SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, 0);

    std::wstring app = base::wide(launch.exe);
    std::wstring cmdline = base::wide(helperCommandLine(launch.exe, launch.args));
    std::wstring desktop = L"winsta0\\default";
    // The helper inherits its standard input and nothing else the service holds.
    auto inheritOnly = InheritOnly::make({readEnd.get()});
    if (!inheritOnly) return base::fail("CreateProcessAsUser", inheritOnly.error());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.lpDesktop = desktop.data();
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = readEnd.get();
    si.lpAttributeList = inheritOnly->get();
    PROCESS_INFORMATION pi{};
    BOOL ok =
        CreateProcessAsUserW(token->get(), app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
    auto err = lastError();
    readEnd.reset();
    if (!ok) return base::fail("CreateProcessAsUser", err);
    const base::WinHandle thread(pi.hThread);
    return std::unique_ptr<HelperProcess>(std::make_unique<WinHelper>(
        base::WinHandle(pi.hProcess), std::move(writeEnd), pi.dwProcessId));
  }
};

}  // namespace

std::unique_ptr<Launcher> makeLauncher() {
  return std::make_unique<WinLauncher>();
}

}  // namespace tolvo::nirvel
