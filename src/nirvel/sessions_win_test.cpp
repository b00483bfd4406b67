#include <windows.h>

#include <gtest/gtest.h>

#include "nirvel/sessions.h"

namespace tolvo::nirvel {
namespace {

constexpr wchar_t kPolicies[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

std::optional<DWORD> readSAS() {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPolicies, L"SoftwareSASGeneration", RRF_RT_REG_DWORD,
                   nullptr, &v, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}

void writeSAS(std::optional<DWORD> v) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicies, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (v) {
    RegSetValueExW(key, L"SoftwareSASGeneration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*v),
                   sizeof *v);
  } else {
    RegDeleteValueW(key, L"SoftwareSASGeneration");
  }
  RegCloseKey(key);
}

TEST(SessionsWin, SoftwareSASPolicyInTheRegistry) {
  auto before = readSAS();
  writeSAS(2);
  auto prev = EnsureSASPolicy();
  ASSERT_TRUE(prev) << prev.error().text();
  EXPECT_EQ(*prev, 2);
  EXPECT_EQ(readSAS(), 3u);
  EXPECT_EQ(EnsureSASPolicy().value(), 3);  // left alone
  writeSAS(std::nullopt);
  EXPECT_EQ(EnsureSASPolicy().value(), -1);
  EXPECT_EQ(readSAS(), 1u);
  writeSAS(before);
}

TEST(SessionsWin, NamesFromTheSystem) {
  EXPECT_NE(OSName().find("Windows"), std::string::npos) << OSName();
  EXPECT_FALSE(HostName().empty());
  EXPECT_NE(currentExe().find("tolvo-win-tests.exe"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::nirvel
