// When an end-to-end test fails, the bus log of each machine it runs: the helper's own words
// (a refused core library, a refused caller) are there and nowhere else.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/PrivateMachine.h"

namespace {

class BusLogOnFailure final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*test*/) override { shown_ = false; }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || shown_) return;
    shown_ = true;  // once per test: the first failure is the one to explain
    std::string tails = PrivateMachine::busLogTails();
    if (!tails.empty()) std::fprintf(stderr, "%s", tails.c_str());
  }
  bool shown_ = false;
};

// Registered before main runs the tests; the listener list owns it.
[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new BusLogOnFailure);
  return true;
}();

}  // namespace
