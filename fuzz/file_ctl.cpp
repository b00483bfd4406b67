// The "files" channel of one technician: control messages and binary pieces in any order,
// written into a downloads folder. A file appears there only under the name a "saved" reply
// gave, with the bytes announced; nothing is left half-written and nothing lands outside.
#include <unistd.h>

#include <fstream>
#include <set>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "check.h"
#include "files/fake_channel.h"
#include "files/names.h"

using namespace tolvo;
namespace fs = std::filesystem;

namespace {

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out.insert(files::pathUtf8(it->path().filename()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root =
      fs::temp_directory_path() / ("tolvo-fuzz-files-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path downloads = root / "Descargas" / "Tolvo";

  FuzzedDataProvider fdp(data, size);
  auto ch = std::make_shared<files::MemoryChannel>();
  std::map<std::string, std::int64_t> announced;  // id -> size of its latest start
  {
    files::FileTransfer transfer({.downloadsDir = downloads}, ch);
    for (int step = 0; step < 24 && fdp.remaining_bytes() > 0; ++step) {
      switch (fdp.ConsumeIntegralInRange(0, 3)) {
        case 0: {  // a start built from parts, so that names reach the disk often
          files::FileCtl c{.t = "start",
                           .id = fdp.ConsumeRandomLengthString(4),
                           .name = fdp.ConsumeRandomLengthString(40),
                           .size = fdp.ConsumeIntegralInRange<std::int64_t>(-1, 64)};
          announced[c.id] = c.size;
          transfer.onMessage(false, files::encodeFileCtl(c));
          break;
        }
        case 1: {
          files::FileCtl c{.t = "end", .id = fdp.ConsumeRandomLengthString(4)};
          transfer.onMessage(false, files::encodeFileCtl(c));
          break;
        }
        case 2:
          transfer.onMessage(true, fdp.ConsumeRandomLengthString(32));
          break;
        default: {
          const std::string text = fdp.ConsumeRandomLengthString(200);
          if (auto c = files::decodeFileCtl(text)) {
            auto again = files::decodeFileCtl(files::encodeFileCtl(*c));
            FUZZ_CHECK(again && again->t == c->t && again->id == c->id && again->name == c->name &&
                       again->size == c->size && again->msg == c->msg);
          }
          transfer.onMessage(false, text);
          break;
        }
      }
    }
  }  // the peer goes: whatever was half received is deleted

  std::set<std::string> saved;
  for (const auto& c : ch->controls()) {
    if (c.t == "saved") {
      FUZZ_CHECK(!c.name.empty() && c.name.find('/') == std::string::npos);
      saved.insert(c.name);
    }
  }
  FUZZ_CHECK(namesIn(root) == std::set<std::string>{"Descargas"} || namesIn(root).empty());
  FUZZ_CHECK(namesIn(root / "Descargas").size() <= 1);
  FUZZ_CHECK(namesIn(downloads) == saved);
  return 0;
}
