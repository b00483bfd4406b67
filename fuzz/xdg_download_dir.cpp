// The user's own user-dirs.dirs (and the mount table beside it), read by the privileged side to
// find where received files go: any text gives either nothing or an absolute folder on one line,
// never the home itself.
#include "check.h"
#include "files/userfiles.h"
#include "nirvel/sessions.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = asText(data, size);
  constexpr std::string_view home = "/home/ana";
  const std::string dir = nirvel::xdgDownloadDir(text, home);
  if (!dir.empty()) {
    FUZZ_CHECK(dir.front() == '/');
    FUZZ_CHECK(dir != home);
    FUZZ_CHECK(dir.find('\n') == std::string::npos);
    FUZZ_CHECK(dir == "/" || dir.back() != '/');
  }
  for (const auto& [key, value] : files::parseUserDirs(text, home)) {
    FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  }
  for (const auto& m : files::parseMountInfo(text)) (void)files::isDriveMount(m);
  return 0;
}
