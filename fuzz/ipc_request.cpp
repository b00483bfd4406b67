// A line from any local user on the control socket or pipe: decoded, answered, and a decoded
// request survives its own encoding unchanged. The answer never carries the caller's claimed
// session, only the one the system gave.
#include "check.h"
#include "ipc/request.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = asText(data, size);
  auto req = ipc::decodeRequest(line);
  if (req) {
    auto again = ipc::decodeRequest(ipc::encodeRequest(*req));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->Cmd == req->Cmd && again->Paths == req->Paths &&
               again->Session == req->Session && again->ID == req->ID);
  }

  constexpr int kRealSession = 7;
  int seen = -1;
  auto answer = ipc::answerLine(
      [&](const std::string& cmd, const std::vector<std::string>& paths, int session,
          const std::string& id) {
        seen = session;
        ipc::Response r = ipc::reply(!cmd.empty(), cmd);
        r.Techs = paths;
        r.Name = id;
        return r;
      },
      line, kRealSession);
  FUZZ_CHECK(answer.has_value() == req.has_value());
  if (answer) {
    FUZZ_CHECK(seen == kRealSession);
    FUZZ_CHECK(answer->find('\n') == std::string::npos);
    auto resp = ipc::decodeResponse(*answer);
    FUZZ_CHECK(resp);
    FUZZ_CHECK(resp->Msg == req->Cmd && resp->Techs == req->Paths && resp->Name == req->ID);
  }
  auto resp = ipc::decodeResponse(line);
  if (resp) {
    auto again = ipc::decodeResponse(ipc::encodeResponse(*resp));
    FUZZ_CHECK(again && again->OK == resp->OK && again->Msg == resp->Msg &&
               again->Techs == resp->Techs && again->Name == resp->Name &&
               again->Online == resp->Online && again->Paused == resp->Paused);
  }
  return 0;
}
