#include "base/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vbq {
namespace {

// A thread whose work throws (a standard exception, or anything else) ends
// that work only: the process goes on, and a service loop runs again.
TEST(GuardTest, ThreadsSurviveWhatTheirWorkThrows) {
  bool ran = false;
  EXPECT_TRUE(RunGuarded("plain", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(RunGuarded("std", [] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(RunGuarded("other", [] { throw 42; }));

  std::atomic<int> runs{0};
  std::thread t([&] {
    RunRestarting(
        "service",
        [&] {
          if (++runs < 3) throw std::bad_alloc();
        },
        std::chrono::milliseconds(1));
  });
  t.join();
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace vbq
