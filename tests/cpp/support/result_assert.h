// GoogleTest assertions on Result values.
//
// A test must not reach `*r`, `r->` or `r.value()` on a failed Result: that
// crashes the whole test program instead of failing one test. ASSERT_OK ends
// the current function first, and both macros show the error's text.
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "base/error.h"

namespace ordel::testing_support {

// Success, or a failure whose message is the error's text.
template <typename T>
[[nodiscard]] testing::AssertionResult succeeded(const std::expected<T, PolicyError>& result) {
  if (result.has_value()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << result.error().text();
}

}  // namespace ordel::testing_support

// Returns from the enclosing (void) function unless `result` holds a value.
#define ASSERT_OK(result) ASSERT_TRUE(::ordel::testing_support::succeeded(result))
// Records a failure unless `result` holds a value; for results not read after.
#define EXPECT_OK(result) EXPECT_TRUE(::ordel::testing_support::succeeded(result))
