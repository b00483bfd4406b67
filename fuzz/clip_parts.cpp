// Shared clipboard text in both directions: a local text cut into "clip" messages comes back
// whole through the technician's side of the decoding, and any run of parts a technician sends
// assembles to at most the allowed size. Line-break conversions keep the text otherwise intact.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/text.h"
#include "check.h"
#include "clip/clip_share.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int messages = fdp.ConsumeIntegralInRange(0, 16);
  struct Part {
    std::int64_t id, part, of;
    std::string text;
  };
  std::vector<Part> parts;
  for (int i = 0; i < messages; ++i) {
    parts.push_back({fdp.ConsumeIntegralInRange<std::int64_t>(-1, 3),
                     fdp.ConsumeIntegralInRange<std::int64_t>(-1, 5),
                     fdp.ConsumeIntegralInRange<std::int64_t>(-1, 140),
                     fdp.ConsumeRandomLengthString(64)});
  }
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  clip::ClipState state;
  clip::ClipIn in;
  std::optional<std::string> whole;
  const auto msgs = clip::clipMessages(state, text);
  FUZZ_CHECK(msgs.size() == clip::splitParts(text).size());
  FUZZ_CHECK(text.empty() == msgs.empty());
  for (const auto& m : msgs) {
    // Through the wire form: JSON written by the agent, read back as the viewer would.
    auto back = base::parseJson(base::dumpJson(m));
    FUZZ_CHECK(back);
    auto piece = base::getString(*back, "text");
    FUZZ_CHECK(piece && base::countCodePoints(*piece) <= clip::kPartCodePoints);
    FUZZ_CHECK(!whole);
    whole = in.add(*base::getInt(*back, "id"), *base::getInt(*back, "part"),
                   *base::getInt(*back, "of"), *piece);
  }
  if (!text.empty() && msgs.size() <= std::size_t(clip::kMaxParts) &&
      text.size() <= clip::kMaxIncomingBytes) {
    // Invalid bytes reach the technician as U+FFFD, though not always one for one.
    FUZZ_CHECK(whole && base::isValidUtf8(*whole));
    if (base::isValidUtf8(text)) FUZZ_CHECK(*whole == text);
  }

  clip::ClipIn peer;
  for (const auto& p : parts) {
    if (auto got = peer.add(p.id, p.part, p.of, p.text)) {
      FUZZ_CHECK(got->size() <= clip::kMaxIncomingBytes);
      FUZZ_CHECK(p.part == p.of - 1);
    }
  }

  const std::string lf = clip::toLineFeeds(text);
  FUZZ_CHECK(lf.find("\r\n") == std::string::npos || text.find("\r\r\n") != std::string::npos);
  FUZZ_CHECK(clip::toLineFeeds(clip::toCrLf(text)) == lf);
  FUZZ_CHECK(clip::withoutNul(text).find('\0') == std::string::npos);
  return 0;
}
