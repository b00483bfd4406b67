// Test helper: `EXPECT_TRUE(base::succeeded(call()))` names the error of a call that failed, so
// a call meant to succeed is checked where it is made instead of being dropped.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace tolvo::base {

template <typename T>
::testing::AssertionResult succeeded(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text();
}

}  // namespace tolvo::base
