#include <windows.h>
// windows.h first
#include <fcntl.h>
#include <io.h>

#include <utility>

#include <gtest/gtest.h>

#include "base/unique_handle.h"
#include "base/win_handle_win.h"

namespace tolvo::base {
namespace {

bool isOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

// A pipe's reader sees the end once the last handle of its write end is gone.
TEST(WinHandle, ClosesTheHandleSoThePeerSeesTheEnd) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  const WinHandle reader(r);
  WinHandle kept;
  {
    WinHandle writer(w);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writer.get(), "x", 1, &n, nullptr));
    kept = std::move(writer);
  }
  ASSERT_TRUE(isOpen(w));
  kept.reset();
  EXPECT_FALSE(isOpen(w));
  char buf[2];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(reader.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(ReadFile(reader.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
}

TEST(WinHandle, BothFailureValuesAreNone) {
  const WinHandle failedFile(CreateFileW(L"Z:\\no\\existe\\tolvo", GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(failedFile.get(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(failedFile);
  const WinHandle failedEvent(OpenEventW(EVENT_ALL_ACCESS, FALSE, L"tolvo-no-existe"));
  EXPECT_EQ(failedEvent.get(), nullptr);
  EXPECT_FALSE(failedEvent);
}

// Descriptors of the C runtime are given back with its own _close.
TEST(UniqueFd, ClosesACrtDescriptorSoThePeerSeesTheEnd) {
  int fds[2];
  ASSERT_EQ(::_pipe(fds, 64, _O_BINARY), 0);
  const UniqueFd reader(fds[0]);
  {
    const UniqueFd writer(fds[1]);
    ASSERT_EQ(::_write(writer.get(), "x", 1), 1);
  }
  char buf[2];
  EXPECT_EQ(::_read(reader.get(), buf, sizeof buf), 1);
  EXPECT_EQ(::_read(reader.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace tolvo::base
