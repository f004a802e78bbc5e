/*
 * Exercises the cancellation contexts. Values set with WithValue are looked up through the chain
 * of parents. WithCancel, WithTimeout and WithoutCancel build children whose end does or does not
 * follow their parent's. Each test builds a small tree from Context::Background, ends some nodes,
 * and checks Err, Deadline, Done, Value and OnDone on the others. The cancel functions are called
 * before each test ends.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vbq {
namespace {

using namespace std::chrono_literals;

// Typed keys: Value returns a pointer to the stored type, or null when no context in the chain
// holds the key.
const ContextKey<std::string> kUser("user");
const ContextKey<int> kCount("count");

TEST(ContextTest, ValuesShadowAndInherit) {
  Context root = Context::Background();
  Context a = root.WithValue(kUser, std::string("ann"));
  // Setting kUser again on a descendant shadows "ann" for b and everything below it, while a still
  // sees "ann".
  Context b = a.WithValue(kCount, 2).WithValue(kUser, std::string("bob"));
  auto [c, cancel] = WithCancel(b);
  EXPECT_EQ(root.Value(kUser), nullptr);
  EXPECT_EQ(*a.Value(kUser), "ann");
  EXPECT_EQ(*c.Value(kUser), "bob");
  EXPECT_EQ(*c.Value(kCount), 2);
  cancel();
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent.WithValue(kCount, 1));
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  // Cancelling the middle node ends it and its descendant, whose 1h timeout has not run out, but
  // leaves the parent alive.
  cancel_child();
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));

  // A child made after the first cancel is still linked to parent. EXPECT_EQ shows its error
  // equals kCanceled itself, not a wrapped form.
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_EQ(other.Err(), kCanceled);
  cancel_other();
  cancel_grandchild();
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotTheEnd) {
  auto [parent, cancel] = WithTimeout(Context::Background().WithValue(kCount, 3), 1h);
  // The detached context keeps the value chain but no deadline or cancellation. Ending parent
  // reaches neither it nor the child built on it, which ends only through its own cancel.
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_EQ(*child.Value(kCount), 3);
  EXPECT_FALSE(detached.Deadline());
  cancel();
  EXPECT_TRUE(Is(parent.Err(), kCanceled));
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_TRUE(child.Err().ok());
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), kCanceled));
}

TEST(ContextTest, DeadlineExpiresWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Err().ok());
  // WaitFor returns true once the context is done within the wait. 5s leaves ample room for the
  // 20ms timer.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  // Cancelling afterwards keeps the first reason.
  cancel();
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);

  // A child may not outlive its parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // Because the parent has already expired, the child is done from the moment it is made, with the
  // parent's error.
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  auto [p2, c2] = WithTimeout(Context::Background(), 1h);
  auto [ch2, cc2] = WithTimeout(p2, 2h);
  // A 2h timeout under a 1h parent is clamped to the parent's deadline.
  EXPECT_EQ(*ch2.Deadline(), *p2.Deadline());
  cancel_child();
  c2();
  cc2();
}

TEST(ContextTest, OnDoneCallbacks) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    // The handle is destroyed at the closing brace, which unregisters the callback before any
    // cancel.
    auto gone = ctx.OnDone([&] { calls += 100; });
  }  // unregistered: never runs
  auto reg = ctx.OnDone([&] { calls += 1; });
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a done context runs at once.
  auto late = ctx.OnDone([&] { calls += 10; });
  // A callback registered on a done context runs inside OnDone, so calls is 11 before the next
  // check.
  EXPECT_EQ(calls.load(), 11);
  // Background is never done.
  auto never = Context::Background().OnDone([&] { calls += 1000; });
  EXPECT_EQ(calls.load(), 11);
}

TEST(ContextTest, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each worker registers callbacks and makes and cancels children of ctx while another thread
      // cancels ctx. Only completion and the final done state are checked. fired is not, because
      // each reg handle unregisters at the end of its iteration and timing decides how many fire.
      threads.emplace_back([&, c = ctx] {
        for (int j = 0; j < 20; ++j) {
          auto reg = c.OnDone([&] { fired++; });
          auto [child, cc] = WithCancel(c);
          cc();
        }
      });
    }
    threads.emplace_back([cancel = cancel] { cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace vbq
