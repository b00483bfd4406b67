// A message from the console's signalling server, its ICE-server list and the candidate it may
// carry, decoded as the session does.
#include "app/signalling.h"
#include "check.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = app::decodeSignal(asText(data, size));
  if (!m) return 0;
  if (m->candidate) {
    FUZZ_CHECK(m->candidate->is_object());
    (void)net::candidateFromJson(*m->candidate);
  }
  // The servers read back from their own JSON form are the same servers.
  std::vector<base::Json> list;
  for (const auto& s : m->iceServers) {
    list.push_back(
        base::Json{{"urls", s.urls}, {"username", s.username}, {"credential", s.credential}});
  }
  auto text = base::parseJson(base::dumpJson(base::Json(list)));
  FUZZ_CHECK(text && text->is_array());
  auto again = app::decodeIceServers(std::vector<base::Json>(text->begin(), text->end()));
  FUZZ_CHECK(again && again->size() == m->iceServers.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    FUZZ_CHECK((*again)[i].urls == m->iceServers[i].urls);
    FUZZ_CHECK((*again)[i].username == m->iceServers[i].username);
    FUZZ_CHECK((*again)[i].credential == m->iceServers[i].credential);
  }
  return 0;
}
