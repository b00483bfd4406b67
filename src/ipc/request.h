// The one-line JSON exchange of the service's pipes: a Request in, a Response out.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "ipc/pipe.h"

namespace tolvo::ipc {

struct Request {
  std::string Cmd;
  std::vector<std::string> Paths;  // "enviar"
  int Session = 0;                 // always replaced by the server with the client's real session
  std::string ID;                  // support session id, or the caller's process id
};

struct Response {
  bool OK = false;
  std::string Msg;
  bool Online = false;
  bool Paused = false;
  std::vector<std::string> Techs;
  std::string Name;
};

inline Response reply(bool ok, std::string msg = {}) {
  Response r;
  r.OK = ok;
  r.Msg = std::move(msg);
  return r;
}

std::string encodeRequest(const Request& r);
base::Result<Request> decodeRequest(std::string_view line);
std::string encodeResponse(const Response& r);
base::Result<Response> decodeResponse(std::string_view line);

// (command, paths, session, id) -> the answer.
using Handler = std::function<Response(const std::string& cmd, const std::vector<std::string>& paths,
                                       int session, const std::string& id)>;

// Serves `pipe` until `stop` fires. Malformed requests and clients of unknown session are
// dropped without an answer; failures are reported through `message`.
void Serve(const PipeName& pipe, const Handler& handler, std::stop_token stop,
           const MessageFn& message);

// The decoding step of Serve, for one line from a client of `session`.
std::optional<std::string> answerLine(const Handler& handler, std::string_view line, int session);

// One exchange within `limit`.
base::Result<Response> Call(const PipeName& pipe, std::chrono::milliseconds limit,
                            const Request& request);

// Call with 10 s, the caller's session and no id. A failed exchange gives
// "el servicio de Tolvo no responde"; OK false gives an error whose text is Msg.
base::Status AskService(const PipeName& pipe, const std::string& cmd);
// The same with 15 s and the caller's process id as ID.
base::Status AskServiceAs(const PipeName& pipe, const std::string& cmd);

// The calling process's id.
long currentProcessId();

}  // namespace tolvo::ipc
