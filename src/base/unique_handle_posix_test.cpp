#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "base/unique_handle.h"

namespace tolvo::base {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A pipe's reader sees the end of the stream once the last descriptor of its write end is gone.
TEST(UniqueFd, ClosesTheDescriptorSoThePeerSeesTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd reader(fds[0]);
  UniqueFd kept;
  {
    UniqueFd writer(fds[1]);
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    kept = std::move(writer);  // ownership moves out of the scope
  }
  ASSERT_TRUE(isOpen(fds[1]));
  kept.reset();
  EXPECT_FALSE(isOpen(fds[1]));
  char buf[2];
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 1);
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0);
}

TEST(UniqueFd, FailedOpenIsNone) {
  const UniqueFd f(::open("/nonexistent/tolvo", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(f);
  EXPECT_EQ(f.get(), -1);
}

}  // namespace
}  // namespace tolvo::base
