#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nirvel/hidden.h"

namespace tolvo::nirvel {
namespace {

using ::testing::StartsWith;

TEST(HiddenLinux, FailureCarriesExitStatusAndBothStreams) {
  auto st = hidden("/bin/sh", {"-c", "echo a; echo b >&2; exit 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "/bin/sh: código de salida 3: a\nb");
}

TEST(HiddenLinux, SuccessReturnsNothing) {
  EXPECT_TRUE(hidden("/bin/sh", {"-c", "echo todo bien"}));
  EXPECT_TRUE(hidden("true", {}));  // looked up in PATH
}

TEST(HiddenLinux, ArgumentsAreNotReadByAShell) {
  auto st = hidden("/bin/sh", {"-c", "printf '%s|' \"$@\"; exit 1", "sh", "a b", "$HOME", ";x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "/bin/sh: código de salida 1: a b|$HOME|;x|");
}

TEST(HiddenLinux, StandardInputIsEmpty) {
  auto st = hidden("/bin/sh", {"-c", "cat; exit 4"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "/bin/sh: código de salida 4: ");
}

TEST(HiddenLinux, KilledBySignal) {
  auto st = hidden("/bin/sh", {"-c", "echo adios; kill -9 $$"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "/bin/sh: terminado por la señal 9: adios");
}

TEST(HiddenLinux, MissingProgram) {
  auto st = hidden("no-existe-este-programa", {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("no-existe-este-programa: "));
}

TEST(HiddenFailure, TrimsTheOutput) {
  EXPECT_EQ(hiddenFailure("bcdedit.exe", "código de salida 1", "\r\n  Acceso denegado.\r\n\r\n"),
            "bcdedit.exe: código de salida 1: Acceso denegado.");
  EXPECT_EQ(hiddenFailure("x", "e", " \n "), "x: e: ");
}

}  // namespace
}  // namespace tolvo::nirvel
