#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "nirvel/safeboot.h"

namespace tolvo::nirvel {
namespace {

constexpr wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\TolvoNirvel";

// The safe-mode entry is the key's default value "Service"; writing it twice is harmless.
TEST(SafeBootWin, AllowInSafeModeWritesTheServiceEntry) {
  ASSERT_TRUE(allowInSafeMode());
  ASSERT_TRUE(allowInSafeMode());
  wchar_t value[64] = {};
  DWORD size = sizeof value;
  DWORD type = 0;
  LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, kKey, nullptr, RRF_RT_REG_SZ, &type, value, &size);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::wstring(value), L"Service");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
}

}  // namespace
}  // namespace tolvo::nirvel
