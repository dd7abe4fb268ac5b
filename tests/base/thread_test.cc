// Thread start: the entry runs with its argument on a stack of the one size,
// detached or joinable.
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// Each test starts a thread on record, which reads its own attributes into a Seen on the test's
// stack, and compares them once the thread has reported. The initial 0 and -1 match no expected
// value, so attributes that could not be read fail the test.
struct Seen {
  std::atomic<bool> ran{false};
  std::atomic<size_t> stack_bytes{0};
  std::atomic<int> detach_state{-1};
};

void* record(void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    int state = -1;
    pthread_attr_getdetachstate(&attributes, &state);
    seen->stack_bytes.store(bytes);
    seen->detach_state.store(state);
    pthread_attr_destroy(&attributes);
  }
  // Stored last: whoever sees ran as true also sees the size and state stored before it.
  seen->ran.store(true);
  return nullptr;
}

TEST(StartThread, RunsDetachedOnTheOneStackSize) {
  Seen seen;
  ASSERT_EQ(0, start_thread(record, &seen));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A detached thread cannot be joined, so its flag is polled, for 5 s at most.
  while (!seen.ran.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seen.ran.load());
  EXPECT_EQ(thread_stack_bytes, seen.stack_bytes.load());
  EXPECT_EQ(PTHREAD_CREATE_DETACHED, seen.detach_state.load());
}

TEST(StartThread, JoinableThreadIsTheCallersToJoin) {
  Seen seen;
  pthread_t thread;
  ASSERT_EQ(0, start_joinable_thread(record, &seen, &thread));
  // The join returns only after record has ended, so nothing needs polling here.
  ASSERT_EQ(0, pthread_join(thread, nullptr));
  EXPECT_TRUE(seen.ran.load());
  EXPECT_EQ(thread_stack_bytes, seen.stack_bytes.load());
  EXPECT_EQ(PTHREAD_CREATE_JOINABLE, seen.detach_state.load());
}

}  // namespace
}  // namespace base
