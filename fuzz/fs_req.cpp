// A request of the remote file manager: decoded, and what was read survives the encoding the
// viewer's side uses.
#include "base/json.h"
#include "check.h"
#include "fsmgr/fs_manager.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = fsmgr::decodeFsReq(asText(data, size));
  if (!r) return 0;
  base::Json j{
      {"op", r->op}, {"id", r->id}, {"path", r->path}, {"name", r->name}, {"size", r->size}};
  auto again = fsmgr::decodeFsReq(base::dumpJson(j));
  FUZZ_CHECK(again && again->op == r->op && again->id == r->id && again->path == r->path &&
             again->name == r->name && again->size == r->size);
  return 0;
}
