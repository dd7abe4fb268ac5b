// The bounded wake-up: a signal given before the wait is not lost, a waiter
// on another thread is woken, and a wait without signal ends at its bound.
#include "base/wake_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, SignalBetweenCheckAndWaitIsNotLost) {
  wake_signal wake;
  const uint64_t seen = wake.seen();
  wake.signal();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wake.wait(seen, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(seen + 1, wake.seen());
}

TEST(WakeSignal, WakesAWaiterOnAnotherThread) {
  wake_signal wake;
  const uint64_t seen = wake.seen();
  bool woken = false;
  std::thread waiter([&] { woken = wake.wait(seen, 60s); });
  wake.signal();
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(WakeSignal, WaitWithoutSignalEndsAtItsBound) {
  wake_signal wake;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wake.wait(wake.seen(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace base
