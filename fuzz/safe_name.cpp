// A technician's file name made safe and the free name chosen for it: the result is one plain
// name inside the folder, whatever the text, and the n-th free candidate is "stem (n).ext".
#include <fuzzer/FuzzedDataProvider.h>

#include <fmt/format.h>

#include "base/text.h"
#include "check.h"
#include "files/names.h"

using namespace tolvo;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int taken = fdp.ConsumeIntegralInRange(0, 40);
  const bool failing = fdp.ConsumeBool();
  const std::string raw = fdp.ConsumeRemainingBytesAsString();

  const std::string name = files::SafeName(raw);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(base::isValidUtf8(name));
  FUZZ_CHECK(base::countCodePoints(name) <= 151);
  FUZZ_CHECK(name.find_first_of("<>:\"/\\|?*") == std::string::npos);
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.front() != ' ' && name.front() != '.');
  if (base::countCodePoints(name) <= 150 && name.back() != ' ' && name.back() != '.') {
    FUZZ_CHECK(files::SafeName(name) == name);
  }

  const fs::path dir = "/srv/descargas";
  int asked = 0;
  auto path = files::uniquePath(dir, name, [&](const fs::path& p) -> std::error_code {
    FUZZ_CHECK(p.parent_path() == dir);
    if (asked++ < taken) {
      return failing && asked % 2 ? std::make_error_code(std::errc::permission_denied)
                                  : std::error_code();
    }
    return std::make_error_code(std::errc::no_such_file_or_directory);
  });
  FUZZ_CHECK(path);
  FUZZ_CHECK(path->parent_path() == dir);
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot == std::string::npos ? name.size() : dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  const std::string want = taken == 0 ? name : fmt::format("{} ({}){}", stem, taken, ext);
  FUZZ_CHECK(files::pathUtf8(path->filename()) == want);
  return 0;
}
