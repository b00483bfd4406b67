// The update's body on its way to disk, delivered in pieces of any size, announced with a size
// and a digest that may or may not be the body's: the file gets its final name exactly when
// both match, with the bytes that came, and nothing else is ever left in the folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include "agent/update.h"
#include "base/text.h"
#include "check.h"

using namespace tolvo;
namespace fs = std::filesystem;

namespace {

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) == 1);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

std::size_t entries(const fs::path& dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("tolvo-fuzz-update-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());

  FuzzedDataProvider fdp(data, size);
  const int sizeKind = fdp.ConsumeIntegralInRange(0, 3);
  const int digestKind = fdp.ConsumeIntegralInRange(0, 2);
  const int status = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange(100, 599) : 200;
  const bool cutShort = fdp.ConsumeIntegralInRange(0, 7) == 7;
  std::vector<std::size_t> cuts;
  for (int i = fdp.ConsumeIntegralInRange(1, 6); i > 0; --i) {
    cuts.push_back(fdp.ConsumeIntegralInRange<std::size_t>(0, 5000));
  }
  const std::int64_t otherSize = fdp.ConsumeIntegral<std::int64_t>();
  const std::string otherDigest = fdp.ConsumeRandomLengthString(70);
  const std::string body = fdp.ConsumeRemainingBytesAsString();

  const std::int64_t announced = sizeKind == 0   ? std::int64_t(body.size())
                                 : sizeKind == 1 ? 0
                                                 : otherSize;
  std::string digest = sha256Hex(body);
  if (digestKind == 1) {
    for (char& c : digest) c = char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digestKind == 2) digest = otherDigest;

  net::Response head;
  head.status = status;
  net::Response answer = head;
  std::string sent;
  {
    agent::UpdateFile file(dir.string(), "1.2.3", digest, announced);
    const bool open = file.onHead(head);
    FUZZ_CHECK(open == (status == 200));
    if (open) {
      std::size_t pos = 0;
      for (std::size_t i = 0; pos < body.size(); ++i) {
        std::size_t n =
            std::min(body.size() - pos, std::max<std::size_t>(cuts[i % cuts.size()], 1));
        FUZZ_CHECK(file.onChunk(std::string_view(body).substr(pos, n)));
        sent.append(body, pos, n);
        pos += n;
      }
      FUZZ_CHECK(entries(dir) == 1);
    }
    if (cutShort) answer.bodyError = base::Error("conexión perdida");
    auto done = file.finish(answer);
    const bool sizeOk = announced < 1 || announced == std::int64_t(body.size());
    const bool digestOk = base::equalFold(digest, sha256Hex(body));
    FUZZ_CHECK(done.has_value() == (status == 200 && !cutShort && sizeOk && digestOk));
    if (done) {
      FUZZ_CHECK(fs::path(*done) == dir / "tolvo-nirvel-1.2.3.exe");
      std::ifstream in(*done, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      FUZZ_CHECK(got == body);
    }
  }
  // Once the download is over, only a finished, checked file may remain.
  FUZZ_CHECK(entries(dir) <= 1);
  if (entries(dir) == 1) FUZZ_CHECK(fs::exists(dir / "tolvo-nirvel-1.2.3.exe"));
  return 0;
}
