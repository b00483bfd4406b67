// The JSON reader every decoder stands on: any text parses or fails cleanly, what parses is never
// deeper than the limit, dumps and re-parses to the same value, and nesting it to the limit is
// accepted while one more level is refused. Every getter and reader runs over every member.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "base/text.h"
#include "check.h"

using namespace tolvo;

namespace {

int depthOf(const base::Json& v) {
  if (!v.is_structured()) return 0;
  int inner = 0;
  for (const auto& e : v) inner = std::max(inner, depthOf(e));
  return inner + 1;
}

void readAll(const base::Json& obj, std::string_view name) {
  (void)base::getString(obj, name);
  (void)base::getDouble(obj, name);
  (void)base::getBool(obj, name);
  (void)base::getList(obj, name);
  (void)base::getStringList(obj, name);
  (void)base::getIntList(obj, name);
  (void)base::getObject(obj, name);
  if (auto i = base::getInt(obj, name); i && *i != 0) {
    const auto* v = base::findMember(obj, name);
    FUZZ_CHECK(v != nullptr && v->is_number());
  }

  base::JsonReader r(obj);
  std::string s;
  bool b = false;
  double d = 0;
  std::vector<std::string> strings;
  std::vector<base::Json> list;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::vector<int> ints;
  std::vector<std::uint8_t> bytes;
  r.read(name, s).read(name, b).read(name, d).read(name, strings).read(name, list);
  r.read(name, i8)
      .read(name, u16)
      .read(name, i32)
      .read(name, u64)
      .read(name, ints)
      .read(name, bytes);
  (void)r.status();
  FUZZ_CHECK(base::isValidUtf8(s));
  for (const auto& e : strings) FUZZ_CHECK(base::isValidUtf8(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string probe = fdp.ConsumeRandomLengthString(16);
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  auto v = base::parseJson(text);
  if (!v) return 0;
  const int depth = depthOf(*v);
  FUZZ_CHECK(depth <= base::kMaxJsonDepth);

  const std::string dumped = base::dumpJson(*v);
  auto again = base::parseJson(dumped);
  FUZZ_CHECK(again && *again == *v);
  FUZZ_CHECK(base::dumpJson(*again) == dumped);

  // The written form nests exactly as deep as the value (the text may nest deeper: of two
  // members with one name the last wins).
  const int room = base::kMaxJsonDepth - depth;
  const std::string fits = std::string(room, '[') + dumped + std::string(room, ']');
  auto nested = base::parseJson(fits);
  FUZZ_CHECK(nested && depthOf(*nested) == base::kMaxJsonDepth);
  FUZZ_CHECK(!base::parseJson("[" + fits + "]"));
  FUZZ_CHECK(!base::parseJson(std::string(room + 1, '[') + text + std::string(room + 1, ']')));

  readAll(*v, probe);
  if (v->is_object()) {
    for (const auto& [key, value] : v->items()) {
      readAll(*v, key);
      readAll(*v, base::toLowerAscii(key));
    }
  }
  return 0;
}
