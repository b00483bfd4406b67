#include "winshell/winshell.h"

#include <gtest/gtest.h>

namespace tolvo::winshell {
namespace {

TEST(WinShellRules, ElevatedParametersAreQuotedByTheCommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--desinstalar"}, "--desinstalar"},
      {{"--enviar", "C:\\Mis documentos\\a.txt"}, "--enviar \"C:\\Mis documentos\\a.txt\""},
      {{"di \"hola\""}, "\"di \\\"hola\\\"\""},
      // Backslashes before the closing quote are doubled so the quote still closes.
      {{"C:\\con espacio\\"}, "\"C:\\con espacio\\\\\""},
      {{""}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(runAsParameters(c.args), c.want);
}

TEST(WinShellRules, TextsAndFallbacks) {
  EXPECT_EQ(
      hiddenFailure("C:\\Windows\\System32\\cmd.exe", "código de salida 1", "\r\n  no va \r\n"),
      "cmd.exe: código de salida 1: no va");
  EXPECT_EQ(hiddenFailure("powershell.exe", "no se encuentra", ""),
            "powershell.exe: no se encuentra: ");
  EXPECT_EQ(hiddenCmdLine("C:\\Windows\\System32\\cmd.exe", "del \"a b\""),
            "\"C:\\Windows\\System32\\cmd.exe\" /D /S /C \"del \"a b\"\"");
  EXPECT_EQ(sendToFallback("/appdata"), std::filesystem::path("/appdata/Microsoft/Windows/SendTo"));
  EXPECT_EQ(desktopFallback("/home/ana"), std::filesystem::path("/home/ana/Desktop"));
}

}  // namespace
}  // namespace tolvo::winshell
