/*
 * Exercises how a context ends, by cancel or by deadline, and who learns of it: descendants,
 * sleepers and registered callbacks. Contexts form a tree in which an ending travels down to
 * children and not up to parents. A callback stays registered as long as the object returned by
 * onCancel lives, so the tests hold it in a local.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  Ctx root = Ctx::background();
  Ctx mid = Ctx::withCancel(root);
  Ctx leaf = Ctx::withCancel(mid);
  mid.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  ASSERT_TRUE(leaf.err());
  EXPECT_TRUE(leaf.err()->is(Code::Canceled));
  // A child of an ended context starts ended.
  EXPECT_TRUE(Ctx::withCancel(leaf).done());
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndRunsCallbacks) {
  Ctx root = Ctx::background();
  Ctx t = Ctx::withTimeout(root, 50ms);
  std::atomic<bool> called{false};
  // The flag is declared before reg, so it outlives the registration whose callback refers to it.
  auto reg = t.onCancel([&] { called = true; });
  auto s = t.sleepFor(10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Code::DeadlineExceeded));
  // The timer thread ends the context even without anyone polling it.
  for (int i = 0; i < 200 && !called; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(called);
  // A child with a later deadline inherits the earlier one.
  Ctx c = Ctx::withTimeout(Ctx::withTimeout(root, 1ms), 1h);
  // The 1ms parent was a temporary and is already gone, yet its deadline still governs the child.
  EXPECT_TRUE(c.waitFor(5s));
  EXPECT_TRUE(c.err()->is(Code::DeadlineExceeded));
}

TEST(Context, SleepIsInterruptedByCancelFromAnotherThread) {
  Ctx c = Ctx::withCancel(Ctx::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto s = c.sleepFor(30s);
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a joinable
  // thread terminates the process.
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Code::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(c.sleepFor(0ms).error().is(Code::Canceled));
}

TEST(Context, RegistrationsRunOnceAndUnregister) {
  Ctx c = Ctx::withCancel(Ctx::background());
  int kept = 0, dropped = 0;
  auto r1 = c.onCancel([&] { ++kept; });
  {
    auto r2 = c.onCancel([&] { ++dropped; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto r3 = c.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelOfParentFiresChildCallbacks) {
  Ctx root = Ctx::withCancel(Ctx::background());
  Ctx child = Ctx::withTimeout(root, 1h);
  std::atomic<int> n{0};
  auto reg = child.onCancel([&] { ++n; });
  root.cancel();
  // Read without waiting, so root.cancel() must have run the child's callback before it returned.
  EXPECT_EQ(n.load(), 1);
  EXPECT_TRUE(child.err()->is(Code::Canceled));
}

}  // namespace
}  // namespace kelvo
