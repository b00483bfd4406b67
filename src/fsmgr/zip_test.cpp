#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "fsmgr/fs_test_util.h"

namespace tolvo::fsmgr::testing {
namespace {

namespace fs = std::filesystem;

using Zip = FsFixture;

// The archive a standard unzip reads back: nested folders, an empty one, an unreadable file and
// an unreadable folder (both counted), a link left out, every byte of the readable files.
TEST_F(Zip, OpensWithUnzipWithTheExpectedEntries) {
  const std::string root = dir + "/raiz";
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/vacía");
  fs::create_directories(root + "/cerrada");
  writeFile(root + "/cerrada/dentro.txt", "no se ve");
  writeFile(root + "/a/uno.txt", "uno");
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  writeFile(root + "/a/b/grande.bin", big);
  writeFile(root + "/secreto.txt", "no");
  writeFile(root + "/z.txt", std::string(50000, 'z'));
  fs::create_symlink(root + "/a/uno.txt", root + "/enlace");
  ::chmod((root + "/secreto.txt").c_str(), 0);
  ::chmod((root + "/cerrada").c_str(), 0);
  for (const char* p : {"/a", "/a/b", "/vacía"}) ::chmod((root + p).c_str(), 0755);
  ::chmod(root.c_str(), 0755);

  std::string bytes;
  std::size_t biggest = 0;
  base::Result<int> skipped = 0;
  withoutRoot([&] {
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(rootFd);
    ByteSink sink = [&](std::span<const std::uint8_t> b) {
      biggest = std::max(biggest, b.size());
      bytes.append(b.begin(), b.end());
      return base::ok();
    };
    skipped = zipFolder(rootFd.get(), sink, nullptr, nullptr);
  });
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(*skipped, 2);
  // Whole 4 KiB blocks reach the sink (or runs of them), never more than the data at hand.
  EXPECT_EQ(biggest % 4096, 0u);
  writeFile(dir + "/r.zip", bytes);
  EXPECT_EQ(run("unzip -Z1 " + dir + "/r.zip"),
            "a/\na/b/\na/b/grande.bin\na/uno.txt\ncerrada/\nvacía/\nz.txt\n");
  EXPECT_NE(run("unzip -tq " + dir + "/r.zip").find("No errors detected"), std::string::npos);
  EXPECT_TRUE(run("unzip -p " + dir + "/r.zip a/b/grande.bin") == big);
  EXPECT_EQ(run("unzip -p " + dir + "/r.zip a/uno.txt"), "uno");
  // Deflated: the repetitive file shrinks.
  EXPECT_NE(run("unzip -v " + dir + "/r.zip z.txt").find("Defl"), std::string::npos);
  EXPECT_LT(bytes.size(), big.size() + 20000);
}

TEST_F(Zip, ASinkFailureOrACancelEndsItWithTheirText) {
  fs::create_directories(dir + "/t/a");
  std::string noise(10000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 11);
  for (int i = 0; i < 20; ++i) writeFile(fmt::format("{}/t/a/{}.bin", dir, i), noise);
  Fd rootFd(::open((dir + "/t").c_str(), O_RDONLY | O_DIRECTORY));
  int calls = 0;
  ByteSink failing = [&](std::span<const std::uint8_t>) -> base::Status {
    if (++calls == 3) return base::fail("conexión cerrada");
    return base::ok();
  };
  auto r = zipFolder(rootFd.get(), failing, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "conexión cerrada");

  int items = 0;
  ByteSink ok = [](std::span<const std::uint8_t>) { return base::ok(); };
  auto c = zipFolder(
      rootFd.get(), ok, [&] { return ++items > 5; }, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "cancelado");
}

}  // namespace
}  // namespace tolvo::fsmgr::testing
