// The connection log as it may lie on disk (cut short, edited, filled with junk): merged into
// connections and written as the local user's report, whose every line ends in CR LF.
#include <unistd.h>

#include <fstream>

#include "base/text.h"
#include "check.h"
#include "nirvel/connlog.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("tolvo-fuzz-conexiones-" + std::to_string(getpid()) + ".log");
  // The report's own parameters vary with the input a little; the file's text is the input.
  const std::size_t n = 1 + size % 100;
  const int offset = int(size % 29) * 3600 - 14 * 3600;
  const base::SysTime now{std::chrono::seconds(1'767'225'600 + std::int64_t(size) * 7919)};
  const std::string label = "PC-01";
  const std::string contents(asText(data, size));
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(contents.data(), std::streamsize(contents.size()));
  }

  nirvel::ConnectionLog log(path);
  auto records = log.RecentConnections(n);
  FUZZ_CHECK(records.size() <= n);
  for (std::size_t i = 1; i < records.size(); ++i)
    FUZZ_CHECK(records[i - 1].Start >= records[i].Start);

  const std::string report =
      nirvel::ConnectionReport(label, records, now, [offset](base::SysTime) { return offset; });
  FUZZ_CHECK(report.size() >= 2 && report.ends_with("\r\n"));
  std::size_t lines = 0;
  for (std::size_t at = report.find('\n'); at != std::string::npos;
       at = report.find('\n', at + 1)) {
    FUZZ_CHECK(at > 0 && report[at - 1] == '\r');
    ++lines;
  }
  // A heading of five lines, then the table's two heading lines and one line per connection.
  FUZZ_CHECK(lines == (records.empty() ? 6u : 7u + records.size()));
  return 0;
}
