// The local request channel between processes and the service: one line in, one line out per
// connection. Windows uses named pipes with access lists; Linux uses Unix-domain sockets in a
// root-owned folder, with the caller's credentials checked by the kernel.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::ipc {

// Who may talk to a pipe.
enum class Access {
  LocalUsers,  // LocalSystem and Administrators full access; interactive users read/write
  SystemOnly,  // LocalSystem only (root on Linux)
};

struct PipeName {
  std::string_view name;  // the pipe's name, e.g. "TolvoNirvel-control"
  Access access;
};

inline constexpr PipeName kControlPipe{"TolvoNirvel-control", Access::LocalUsers};
inline constexpr PipeName kSystemPipe{"TolvoNirvel", Access::SystemOnly};

// A line is at most 64 KiB including its line feed, both ways.
inline constexpr size_t kMaxLine = 65536;

// The access list of a pipe in SDDL (what the Windows server applies).
std::string_view pipeSDDL(Access access);

// Answers one request line (without its line feed) from a client of the given session;
// nullopt drops the connection without an answer.
using LineHandler = std::function<std::optional<std::string>(std::string_view line, int session)>;
// Failures of the server, formatted (they end up in the service's log).
using MessageFn = std::function<void(const std::string&)>;

// Serves connections until `stop` fires; each connection is answered in a task of its own.
void serveLines(const PipeName& pipe, const LineHandler& handler, std::stop_token stop,
                const MessageFn& message);

// One exchange: connect (retrying every 50 ms while the server is busy, until `limit`), write
// `line` plus a line feed, read the answer line. The read has its own full `limit`; when it
// runs out: "el servicio no responde".
base::Result<std::string> exchangeLine(const PipeName& pipe, std::chrono::milliseconds limit,
                                       std::string_view line);

// The session number of the calling process, or -1.
int MySession();

// Where the pipe lives in the file system (Linux) or its full name (Windows).
std::string pipePath(const PipeName& pipe);

}  // namespace tolvo::ipc
