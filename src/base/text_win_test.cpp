// Checks the quoting against Windows' own parser.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/text.h"

namespace tolvo::base {
namespace {

std::vector<std::string> argvOf(const std::string& line) {
  int argc = 0;
  std::wstring w = wide(line);
  LPWSTR* argv = CommandLineToArgvW(w.c_str(), &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(TextWinTest, CommandLineToArgvWGivesTheArgumentsBack) {
  const std::vector<std::string> args = {
      R"(C:\Program Files\Tolvo Nirvel\tolvo-nirvel.exe)",
      "--ayudante",
      "--sesion=abc 123",
      "--token=t\"ok\"",
      R"(--tecnico=Ana "la" Pérez\)",
      "",
      R"(C:\dir\)",
      R"(C:\Program Files\)",
      R"(x\\"y)",
      "tab\tin",
      "ñ€\xF0\x9F\x98\x80",
  };
  std::string line = joinWindowsArgs(args);
  EXPECT_EQ(argvOf(line), args) << line;
  EXPECT_EQ(splitWindowsArgs(line), args);
}

}  // namespace
}  // namespace tolvo::base
