// Named pipes of the service: one instance per client, overlapped I/O so that a stop or a time
// limit can always interrupt a wait.
#include <windows.h>
#include <sddl.h>

#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/task_set.h"
#include "base/win_handle_win.h"
#include "ipc/connection_limits.h"
#include "ipc/pipe.h"
#include "ipc/pipe_win_detail.h"
#include "ipc/request.h"

namespace tolvo::ipc {
namespace {

using namespace std::chrono;

struct LocalMem {
  PSECURITY_DESCRIPTOR p = nullptr;
  ~LocalMem() {
    if (p) LocalFree(p);
  }
};

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string winErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
    out.resize(size_t(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, int(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
  }
  if (out.empty()) out = fmt::format("error {}", code);
  if (buf) LocalFree(buf);
  return out;
}

// Waits for an overlapped operation; false on time-out or stop (the I/O is cancelled then).
enum class Wait { Done, TimedOut, Stopped, Failed };

Wait finishIo(HANDLE h, OVERLAPPED& ov, HANDLE stopEvent, DWORD timeoutMs, DWORD& bytes,
              DWORD& err) {
  HANDLE events[2] = {ov.hEvent, stopEvent};
  DWORD r = WaitForMultipleObjects(stopEvent ? 2 : 1, events, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &bytes, TRUE);
    return r == WAIT_TIMEOUT ? Wait::TimedOut : Wait::Stopped;
  }
  if (!GetOverlappedResult(h, &ov, &bytes, FALSE)) {
    err = GetLastError();
    return Wait::Failed;
  }
  return Wait::Done;
}

// Reads up to the first line feed, as the server and the client both do.
base::Result<std::string> readLine(HANDLE h, HANDLE stopEvent, DWORD timeoutMs) {
  std::string buf;
  base::WinHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto deadline = steady_clock::now() + milliseconds(timeoutMs);
  char chunk[4096];
  while (buf.size() < kMaxLine) {
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ResetEvent(ev.get());
    DWORD want = DWORD(std::min(sizeof chunk, kMaxLine - buf.size()));
    DWORD got = 0, err = 0;
    if (!ReadFile(h, chunk, want, nullptr, &ov)) {
      err = GetLastError();
      if (err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) {
        return base::fail(err == ERROR_BROKEN_PIPE ? base::Error("tubería cerrada")
                                                   : base::Error(winErrorText(err)));
      }
      err = 0;
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    switch (finishIo(h, ov, stopEvent, DWORD(std::max<long long>(left, 0)), got, err)) {
      case Wait::TimedOut:
        return base::fail("el servicio no responde");
      case Wait::Stopped:
        return base::fail("detenido");
      case Wait::Failed:
        if (err != ERROR_MORE_DATA) {
          return base::fail(err == ERROR_BROKEN_PIPE ? base::Error("tubería cerrada")
                                                     : base::Error(winErrorText(err)));
        }
        break;
      case Wait::Done:
        break;
    }
    if (got == 0 && err != ERROR_MORE_DATA) return base::fail("tubería cerrada");
    buf.append(chunk, got);
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.resize(nl);
      return buf;
    }
  }
  return buf;
}

// `flush` waits until the other end has read everything: only for a client, whose server
// answers within its own time limit; a server never waits on a client that does not read.
base::Status writeAll(HANDLE h, std::string_view data, bool flush = true) {
  base::WinHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ResetEvent(ev.get());
    DWORD n = 0, err = 0;
    if (!WriteFile(h, data.data(), DWORD(data.size()), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      return base::fail(winErrorText(GetLastError()));
    }
    if (finishIo(h, ov, nullptr, 10000, n, err) != Wait::Done) {
      return base::fail(err ? winErrorText(err) : std::string("escritura sin terminar"));
    }
    data.remove_prefix(n);
  }
  if (flush) FlushFileBuffers(h);
  return base::ok();
}

}  // namespace

std::string pipePath(const PipeName& pipe) {
  return "\\\\.\\pipe\\" + std::string(pipe.name);
}

long currentProcessId() {
  return long(GetCurrentProcessId());
}

int MySession() {
  DWORD s = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &s)) return -1;
  return int(s);
}

int ClientSession(HANDLE pipe) {
  ULONG s = 0;
  if (!GetNamedPipeClientSessionId(pipe, &s)) return -1;
  return int(s);
}

void serveLines(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                const MessageFn& message) {
  serveLinesWith(pipe, handler, stop, message, ClientSession);
}

void serveLinesWith(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                    const MessageFn& message, const PipeSessionOf& sessionOf,
                    const ConnectionLimits& limits) {
  LocalMem sd;
  std::wstring sddl = widen(pipeSDDL(pipe.access));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd.p,
                                                            nullptr)) {
    message(fmt::format("tubería {}: {}", pipe.name, winErrorText(GetLastError())));
    return;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
  base::WinHandle stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::stop_callback onStop(stop, [h = stopEvent.get()] { SetEvent(h); });
  const std::wstring name = widen(pipePath(pipe));
  bool first = true;
  // The connections being answered plus the one waiting for the next client.
  const DWORD instances =
      DWORD(std::min<std::size_t>(limits.total + 1, PIPE_UNLIMITED_INSTANCES - 1));
  const DWORD lineWait = DWORD(limits.lineWait.count());

  ConnectionSlots slots(limits);
  const std::string busy = encodeResponse(reply(false, std::string(kBusyText))) + "\n";
  // Closing without disconnecting leaves what was written readable by the client, so a refusal
  // never waits for the client to read it.
  auto refuse = [&](base::WinHandle& c) {
    (void)writeAll(c.get(), busy, false);
    c.reset();
  };
  base::TaskSet tasks;  // after `slots`: its tasks are joined before the slots go

  while (!stop.stop_requested()) {
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // Until one instance exists, refuse to join a pipe that another process created first.
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    base::WinHandle inst(CreateNamedPipeW(
        name.c_str(), openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, instances,
        65536, 65536, 0, &sa));
    if (!inst) {
      DWORD err = GetLastError();
      if (!first && err == ERROR_PIPE_BUSY) {
        // Every instance is taken by a connection that is finishing: wait a little for one.
        WaitForSingleObject(stopEvent.get(), 50);
        continue;
      }
      message(fmt::format("CreateNamedPipe {}: {}", pipe.name, winErrorText(err)));
      WaitForSingleObject(stopEvent.get(), 5000);
      continue;
    }
    first = false;
    base::WinHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    bool connected = ConnectNamedPipe(inst.get(), &ov) != 0;
    DWORD err = connected ? 0 : GetLastError();
    if (!connected && err == ERROR_IO_PENDING) {
      DWORD bytes = 0;
      err = 0;
      Wait w = finishIo(inst.get(), ov, stopEvent.get(), INFINITE, bytes, err);
      if (w == Wait::Stopped) break;
      connected = w == Wait::Done;
    } else if (err == ERROR_PIPE_CONNECTED) {
      connected = true;
    }
    if (!connected) continue;
    int session = sessionOf(inst.get());
    std::optional<ConnectionSlots::Slot> slot = slots.take(long(session));
    if (!slot) {
      refuse(inst);
      continue;
    }
    // Shared until the task takes it: a refused spawn destroys the task, not the connection.
    auto hold = std::make_shared<base::WinHandle>(std::move(inst));
    bool started = tasks.spawn([&, hold, session, held = std::move(*slot)](std::stop_token) {
      base::WinHandle c = std::move(*hold);
      auto line = readLine(c.get(), stopEvent.get(), lineWait);
      if (line && session >= 0) {
        // Whatever the handler throws ends this connection, never the service.
        try {
          if (auto answer = handler(*line, session)) {
            answer->push_back('\n');
            (void)writeAll(c.get(), *answer, false);
            // The answer stays readable after the close; nothing waits for the client.
            c.reset();
            return;
          }
        } catch (const std::exception& e) {
          message(fmt::format("tubería {}: petición no atendida: {}", pipe.name, e.what()));
        } catch (...) {
          message(fmt::format("tubería {}: petición no atendida", pipe.name));
        }
      }
      DisconnectNamedPipe(c.get());
      c.reset();
    });
    if (!started) refuse(*hold);
  }
  tasks.joinAll();
}

base::Result<std::string> exchangeLine(const PipeName& pipe, milliseconds limit,
                                       std::string_view line) {
  if (line.size() + 1 > kMaxLine) return base::fail("petición demasiado larga");
  auto deadline = steady_clock::now() + limit;
  const std::wstring name = widen(pipePath(pipe));
  base::WinHandle h;
  while (true) {
    // Identification only: the service may learn who we are but never act as us.
    h = base::WinHandle(CreateFileW(
        name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h) break;
    DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY && steady_clock::now() < deadline) {
      Sleep(50);
      continue;
    }
    return base::fail(winErrorText(err));
  }
  std::string out(line);
  out.push_back('\n');
  if (auto w = writeAll(h.get(), out); !w) {
    // A server that refuses a connection says why and closes before it reads: its line is
    // still there to be read.
    if (auto refusal = readLine(h.get(), nullptr, 200)) return refusal;
    return base::fail(w.error());
  }
  return readLine(h.get(), nullptr, DWORD(limit.count()));
}

}  // namespace tolvo::ipc
