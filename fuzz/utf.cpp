// Text conversions over any bytes (names, chat lines, clipboard text, window titles): invalid
// input turns into U+FFFD and never into invalid output, UTF-8, UTF-16 and UTF-32 agree, and a
// cut keeps whole code points and is a prefix of the text.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/text.h"
#include "check.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::string s = fdp.ConsumeRemainingBytesAsString();

  const std::string clean = base::sanitizeUtf8(s);
  FUZZ_CHECK(base::isValidUtf8(clean));
  if (base::isValidUtf8(s)) FUZZ_CHECK(clean == s);
  FUZZ_CHECK(base::toUtf8(base::toUtf16(s)) == clean);
  FUZZ_CHECK(base::toUtf8(base::toUtf32(s)) == clean);
  FUZZ_CHECK(base::narrow(base::wide(s)) == clean);
  const std::size_t count = base::countCodePoints(s);
  FUZZ_CHECK(count == base::toUtf32(s).size());
  FUZZ_CHECK(count == base::countCodePoints(clean));

  const std::string cut = base::cutCodePoints(s, n);
  FUZZ_CHECK(base::isValidUtf8(cut));
  FUZZ_CHECK(base::countCodePoints(cut) == std::min(n, count));
  FUZZ_CHECK(clean.compare(0, cut.size(), cut) == 0);

  // The same bytes read as UTF-16 units, lone surrogates included.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    units.push_back(char16_t(std::uint8_t(s[i]) | std::uint8_t(s[i + 1]) << 8));
  }
  const std::string fromUnits = base::toUtf8(units);
  FUZZ_CHECK(base::isValidUtf8(fromUnits));
  FUZZ_CHECK(base::toUtf8(base::toUtf16(fromUnits)) == fromUnits);
  FUZZ_CHECK(base::toUtf16(fromUnits).size() <= units.size());
  return 0;
}
