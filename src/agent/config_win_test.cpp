#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/config.h"

namespace tolvo::agent {
namespace {

TEST(ConfigWinTest, DataDirIsUnderProgramData) {
  wchar_t old[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableW(L"ProgramData", old, MAX_PATH);
  ASSERT_EQ(_wputenv_s(L"ProgramData", L"D:\\Datos"), 0);
  EXPECT_EQ(DataDir(), "D:\\Datos\\Tolvo\\Nirvel");
  EXPECT_EQ(ConfigPath(), "D:\\Datos\\Tolvo\\Nirvel\\config.json");
  _wputenv_s(L"ProgramData", n > 0 ? old : L"");
}

}  // namespace
}  // namespace tolvo::agent
