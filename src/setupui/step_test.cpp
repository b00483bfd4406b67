#include "setupui/step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::setupui {
namespace {

TEST(StepsTest, StopAtTheEarliestFailureAndReturnItsError) {
  std::vector<std::string> ran;
  std::vector<std::string> heard;
  const std::vector<Step> steps{
      {"uno", [&] { ran.push_back("uno"); return base::ok(); }},
      {"dos", [&]() -> base::Status { ran.push_back("dos"); return base::fail("se rompió"); }},
      {"tres", [&] { ran.push_back("tres"); return base::ok(); }},
  };
  const base::Status done = runSteps(steps, [&](const std::string& label) { heard.push_back(label); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "se rompió");
  EXPECT_EQ(ran, (std::vector<std::string>{"uno", "dos"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"uno", "dos"}));
  EXPECT_TRUE(runSteps({}));
}

}  // namespace
}  // namespace tolvo::setupui
