#pragma once
// The window-test fixtures, running the shell harness (fixture pages and a
// stand-in core; see shell_harness.cpp).
#include "window_test.h"

namespace murmurly::testing {

template <class Fixture>
class WithHarness : public Fixture {
 protected:
  std::filesystem::path executable() const override { return MURMURLY_SHELL_HARNESS; }
};

using HarnessTest = WithHarness<FreshAppTest>;
using SharedHarnessTest = WithHarness<SharedAppTest>;

}  // namespace murmurly::testing
