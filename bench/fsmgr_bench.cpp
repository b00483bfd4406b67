// The file manager's folder download: a tree of 10,000 small files (1–8 KiB, half of them
// compressible text, half random bytes, 100 folders) written as a zip stream to a sink that only
// counts, as the "fs" channel's writer would receive it. Reports files and input bytes per second
// and the program's peak resident size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fsmgr/fsops.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  std::int64_t bytes = 0;
  int files = 0;
  Tree() {
    char tmpl[] = "/tmp/fsmgr-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::mt19937 rng(7);
    for (int d = 0; d < 100; ++d) {
      const std::string dir = root + "/carpeta" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::size_t size = 1024 + rng() % 7168;
        std::string data(size, '\0');
        if (f % 2 == 0) {
          for (std::size_t i = 0; i < size; ++i) data[i] = "informe de prueba "[i % 18];
        } else {
          for (auto& c : data) c = char(rng());
        }
        std::ofstream(dir + "/archivo" + std::to_string(f) + ".txt", std::ios::binary) << data;
        bytes += std::int64_t(size);
        ++files;
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ZipTenThousandFiles(benchmark::State& state) {
  static Tree tree;
  std::int64_t out = 0;
  tolvo::fsmgr::ByteSink sink = [&](std::span<const std::uint8_t> b) {
    out += std::int64_t(b.size());
    benchmark::DoNotOptimize(b.data());
    return tolvo::base::ok();
  };
  for (auto _ : state) {
    int fd = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY);
    auto r = tolvo::fsmgr::zipFolder(fd, sink, nullptr, nullptr);
    ::close(fd);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes);
  state.SetItemsProcessed(state.iterations() * tree.files);
  state.counters["zip_bytes"] = double(out) / double(state.iterations());
  // Peak resident size of the whole program (the tree's making included): flat, whatever the
  // folder's size, since nothing of the archive is kept.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ZipTenThousandFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
