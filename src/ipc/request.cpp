#include "ipc/request.h"

#include "base/json.h"

namespace tolvo::ipc {

using namespace std::chrono_literals;

std::string encodeRequest(const Request& r) {
  base::JsonWriter w;
  w.set("cmd", r.Cmd).omitEmpty("paths", r.Paths).set("session", r.Session).omitEmpty("id", r.ID);
  return w.dump();
}

base::Result<Request> decodeRequest(std::string_view line) {
  return base::decodeJson<Request>(line, [](base::JsonReader& rd, Request& r) {
    rd.read("cmd", r.Cmd).read("paths", r.Paths).read("session", r.Session).read("id", r.ID);
  });
}

std::string encodeResponse(const Response& r) {
  base::JsonWriter w;
  w.set("ok", r.OK)
      .omitEmpty("msg", r.Msg)
      .omitEmpty("online", r.Online)
      .omitEmpty("paused", r.Paused)
      .omitEmpty("techs", r.Techs)
      .omitEmpty("name", r.Name);
  return w.dump();
}

base::Result<Response> decodeResponse(std::string_view line) {
  return base::decodeJson<Response>(line, [](base::JsonReader& rd, Response& r) {
    rd.read("ok", r.OK)
        .read("msg", r.Msg)
        .read("online", r.Online)
        .read("paused", r.Paused)
        .read("techs", r.Techs)
        .read("name", r.Name);
  });
}

std::optional<std::string> answerLine(const Handler& handler, std::string_view line,
                                      int session) {
  auto req = decodeRequest(line);
  if (!req) return std::nullopt;
  // The client's own claim is never trusted: the session is what the system says it is.
  req->Session = session;
  return encodeResponse(handler(req->Cmd, req->Paths, req->Session, req->ID));
}

void Serve(const PipeName& pipe, const Handler& handler, std::stop_token stop,
           const MessageFn& message) {
  serveLines(
      pipe, [&](std::string_view line, int session) { return answerLine(handler, line, session); },
      stop, message);
}

base::Result<Response> Call(const PipeName& pipe, std::chrono::milliseconds limit,
                            const Request& request) {
  auto line = exchangeLine(pipe, limit, encodeRequest(request));
  if (!line) return std::unexpected(line.error());
  return decodeResponse(*line);
}

namespace {

base::Status ask(const PipeName& pipe, Request req, std::chrono::milliseconds limit) {
  auto resp = Call(pipe, limit, req);
  if (!resp) return base::fail("el servicio de Tolvo no responde");
  if (!resp->OK) return base::fail(resp->Msg);
  return base::ok();
}

}  // namespace

base::Status AskService(const PipeName& pipe, const std::string& cmd) {
  return ask(pipe, Request{cmd, {}, MySession(), {}}, 10s);
}

base::Status AskServiceAs(const PipeName& pipe, const std::string& cmd) {
  return ask(pipe, Request{cmd, {}, MySession(), std::to_string(currentProcessId())}, 15s);
}

}  // namespace tolvo::ipc
