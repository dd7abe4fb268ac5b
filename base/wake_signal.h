// A bounded wake-up: waiters sleep until something is signalled or a longest
// pause has passed, whichever comes first. What was signalled, and what the
// waiter checks after waking, is the users' business.
#ifndef MURK_BASE_WAKE_SIGNAL_H
#define MURK_BASE_WAKE_SIGNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

// Any thread may signal and wait. A waiter first takes seen(), then checks
// its condition, then waits with that count: a signal between the check and
// the wait is not lost.
class wake_signal {
 public:
  wake_signal() = default;
  wake_signal(const wake_signal&) = delete;
  wake_signal& operator=(const wake_signal&) = delete;

  // The count of signals so far.
  uint64_t seen() const { return events_.load(); }
  // Counts one event and wakes every waiter.
  void signal();
  // Returns true once the count differs from seen, false when longest
  // passed first.
  bool wait(uint64_t seen, std::chrono::milliseconds longest);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Bumped under mutex_ by signal (so a waiter between its predicate and its
  // sleep cannot miss it); read by anyone.
  std::atomic<uint64_t> events_{0};
};

}  // namespace base

#endif  // MURK_BASE_WAKE_SIGNAL_H
