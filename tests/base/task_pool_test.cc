#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <new>
#include <stdexcept>
#include <thread>

namespace vbq {
namespace {

TEST(TaskPoolTest, AThrowingTaskEndsNeitherItsWorkerNorTheProcess) {
  std::latch after(1);
  Go([] { throw std::bad_alloc(); });
  Go([] { throw 42; });
  Go([&] { after.count_down(); });
  after.wait();  // the pool still runs tasks
}

TEST(TaskPoolTest, RunConcurrentlyWaitsForAllThenRethrows) {
  std::atomic<int> finished{0};
  try {
    RunConcurrently(8, [&](size_t i) {
      if (i == 3) throw std::runtime_error("task 3");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    });
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 3");
  }
  EXPECT_EQ(finished.load(), 7);
}

}  // namespace
}  // namespace vbq
