#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nirvel/hidden.h"

namespace tolvo::nirvel {
namespace {

using ::testing::StartsWith;

TEST(HiddenWin, FailureCarriesExitCodeAndBothStreams) {
  auto st = hidden("cmd.exe", {"/c", "echo a& echo b 1>&2& exit 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cmd.exe: código de salida 3: a\r\nb");
}

TEST(HiddenWin, SuccessReturnsNothing) {
  EXPECT_TRUE(hidden("cmd.exe", {"/c", "echo todo bien"}));
}

TEST(HiddenWin, MissingProgram) {
  auto st = hidden("no-existe-este-programa.exe", {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("no-existe-este-programa.exe: "));
}

}  // namespace
}  // namespace tolvo::nirvel
