/*
 * Checks cancellation tokens, the callbacks registered on them and a sleep that a token can cut
 * short. Copies of a token share one state, while a child has its own and only follows its parent.
 * A registration object owns its callback: destroying or resetting it removes the callback,
 * waiting first if it is running on another thread.
 */
#include "tamsu/core/cancel.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tamsu::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancellationToken, CallbacksRunOnceAndDroppedRegistrationsNever) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  CancelRegistration keep = token.on_cancel([&] { ++kept; });
  {
    // Destroyed at the end of this scope, before any cancel, so its callback must not run.
    CancelRegistration gone = token.on_cancel([&] { ++dropped; });
  }
  CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  // Cancelling through the copy runs the callback registered through `token`; the second cancel
  // just below must not run it again.
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // Registering on a cancelled token runs the callback at once.
  int late = 0;
  CancelRegistration after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken a = parent.child();
  CancellationToken b = parent.child();
  CancellationToken grandchild = a.child();
  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The sleep leaves a wide gap between the two flags. The spin on `started` puts reset() inside
  // that gap; without it, reset() could remove the callback before it ran and `finished` would
  // stay false.
  CancelRegistration registration = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  registration.reset();
  // Whatever the callback touches may be freed once reset() has returned.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(SleepFor, FullTimeOrCancelledPromptly) {
  CancellationToken token;
  auto start = Clock::now();
  // True means the full time passed, false that the token ended the sleep early.
  EXPECT_TRUE(sleep_for(30ms, token));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(sleep_for(10s, token));
  EXPECT_LT(Clock::now() - start, 150ms);  // 50 ms before the cancel, at most 100 ms after it
  canceller.join();

  start = Clock::now();
  EXPECT_FALSE(sleep_for(10s, token));  // already cancelled
  EXPECT_LT(Clock::now() - start, 100ms);
}

}  // namespace
}  // namespace tamsu::core
