#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/fake_channel.h"
#include "files/names.h"
#include "files/transfer.h"

namespace tolvo::files {
namespace {

namespace fs = std::filesystem;

// A disk that fills up midway, made with a file-size limit on this process.
TEST(TransferPosix, FullDiskEndsWithTheWriteTextAndNoFile) {
  auto dir = fs::temp_directory_path() / ("tolvo-full-" + newID());
  auto ch = std::make_shared<MemoryChannel>();
  TransferHooks h;
  h.downloadsDir = dir;
  FileTransfer t(h, ch);

  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  t.onMessage(false, encodeFileCtl({.t = "start", .id = "f", .name = "grande.bin", .size = 1 << 20}));
  std::string piece(kChunk, 'x');
  for (int i = 0; i < 64; ++i) t.onMessage(true, piece);
  t.onMessage(false, encodeFileCtl({.t = "end", .id = "f"}));

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  sigaction(SIGXFSZ, &old, nullptr);

  auto r = ch->controls();
  ASSERT_EQ(r.size(), 1u);  // the end after the failure finds nothing open
  EXPECT_EQ(r[0].t, "error");
  EXPECT_EQ(r[0].id, "f");
  EXPECT_THAT(r[0].msg, ::testing::StartsWith("no se puede escribir: "));
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::files
