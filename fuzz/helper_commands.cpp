// The service's command stream on a helper's standard input, cut into reads of any size: the
// commands handed on, and how the stream ends, do not depend on where the reads fall.
#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "nirvel/commands.h"

using namespace tolvo;

namespace {

struct Run {
  std::vector<nirvel::HelperCommand> got;
  nirvel::StreamEnd end;
};

Run readAll(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t refuseAt) {
  Run run;
  std::size_t pos = 0, next = 0;
  run.end = nirvel::ReadCommands(
      [&](char* buf, std::size_t max) -> long {
        if (pos >= stream.size()) return 0;
        std::size_t n = stream.size() - pos;
        if (!cuts.empty()) n = std::min(n, cuts[next++ % cuts.size()]);
        n = std::min(n, max);
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return long(n);
      },
      [&](nirvel::HelperCommand c) {
        if (run.got.size() == refuseAt) return false;
        run.got.push_back(std::move(c));
        return true;
      });
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::size_t> cuts;
  for (int i = fdp.ConsumeIntegralInRange(0, 8); i > 0; --i) {
    cuts.push_back(fdp.ConsumeIntegralInRange<std::size_t>(1, 64));
  }
  std::size_t refuseAt = fdp.ConsumeIntegralInRange<std::size_t>(0, 16);
  std::string stream = fdp.ConsumeRemainingBytesAsString();

  Run whole = readAll(stream, {}, refuseAt);
  Run pieces = readAll(stream, cuts, refuseAt);
  FUZZ_CHECK(whole.end == pieces.end);
  FUZZ_CHECK(whole.got.size() == pieces.got.size());
  for (std::size_t i = 0; i < whole.got.size(); ++i) {
    FUZZ_CHECK(whole.got[i].Cmd == pieces.got[i].Cmd && whole.got[i].Paths == pieces.got[i].Paths);
    // Each command survives its own encoding (the form the service writes).
    auto again = nirvel::decodeCommand(nirvel::encodeCommand(whole.got[i].Cmd, whole.got[i].Paths));
    FUZZ_CHECK(again && again->Cmd == whole.got[i].Cmd && again->Paths == whole.got[i].Paths);
  }
  if (whole.end == nirvel::StreamEnd::Refused) FUZZ_CHECK(whole.got.size() == refuseAt);
  return 0;
}
