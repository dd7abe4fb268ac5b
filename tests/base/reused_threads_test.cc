// Reused threads: a job goes to a waiting thread when one waits and never to
// a busy one; a job handed over as its thread's wait runs out still runs,
// once; the waiting threads are bounded, end after their idle time, and end
// at once when the set goes.
#include "base/reused_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls done until it holds or the deadline passes: yielding at first, as
// a job handed over is done within microseconds, then every millisecond.
bool wait_until(const std::function<bool()>& done, Clock::duration within = 5s) {
  const auto begun = Clock::now();
  while (!done()) {
    const auto waited = Clock::now() - begun;
    if (waited >= within) return false;
    if (waited < 2ms) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

// A job that notes the thread it ran on and then holds it until released.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;
  std::vector<pthread_t> threads;
  std::vector<size_t> stack_bytes;

  static void run(void* argument) {
    auto* jobs = static_cast<HeldJobs*>(argument);
    size_t bytes = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &bytes);
      pthread_attr_destroy(&attributes);
    }
    std::unique_lock<std::mutex> hold(jobs->mutex);
    jobs->threads.push_back(pthread_self());
    jobs->stack_bytes.push_back(bytes);
    ++jobs->started;
    jobs->changed.notify_all();
    jobs->changed.wait(hold, [jobs] { return jobs->released; });
  }
  bool all_started(int n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 5s, [&] { return started == n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
    changed.notify_all();
  }
};

// The jobs' records are declared before the set in each test: the set's
// end waits for its threads, which may still be leaving a job.
TEST(ReusedThreads, BusyThreadsGetNoJobAndAnEndedJobsThreadTakesTheNext) {
  HeldJobs first;
  HeldJobs second;
  reused_threads threads(60s, 8);
  constexpr int at_once = 6;
  for (int i = 0; i < at_once; ++i) ASSERT_EQ(0, threads.run(HeldJobs::run, &first));
  // Each held job has a thread of its own, on the one stack size.
  ASSERT_TRUE(first.all_started(at_once));
  EXPECT_EQ(at_once, static_cast<int>(std::set<pthread_t>(first.threads.begin(),
                                                          first.threads.end()).size()));
  for (const size_t bytes : first.stack_bytes) EXPECT_EQ(thread_stack_bytes, bytes);
  first.release();
  ASSERT_TRUE(wait_until([&] { return threads.waiting_now() == at_once; }));

  // The next jobs start no thread: they run on the ones that wait.
  for (int i = 0; i < at_once; ++i) ASSERT_EQ(0, threads.run(HeldJobs::run, &second));
  ASSERT_TRUE(second.all_started(at_once));
  EXPECT_EQ(std::set<pthread_t>(first.threads.begin(), first.threads.end()),
            std::set<pthread_t>(second.threads.begin(), second.threads.end()));
  EXPECT_EQ(static_cast<size_t>(at_once), threads.threads_now());
  EXPECT_EQ(0u, threads.waiting_now());
  second.release();
}

TEST(ReusedThreads, OnlyTheMostIdleWaitAndTheSetsEndStopsThemAtOnce) {
  HeldJobs burst;
  auto threads = std::make_unique<reused_threads>(600s, 2);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(0, threads->run(HeldJobs::run, &burst));
  ASSERT_TRUE(burst.all_started(7));
  burst.release();
  ASSERT_TRUE(wait_until([&] { return threads->threads_now() == 2; }))
      << threads->threads_now() << " threads";
  EXPECT_EQ(2u, threads->waiting_now());
  // Their wait of ten minutes does not hold the destructor.
  const auto before = Clock::now();
  threads.reset();
  EXPECT_LT(Clock::now() - before, 60s);
}

TEST(ReusedThreads, WaitingThreadsEndAfterTheirIdleTime) {
  HeldJobs jobs;
  reused_threads threads(20ms, 8);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, threads.run(HeldJobs::run, &jobs));
  ASSERT_TRUE(jobs.all_started(3));
  jobs.release();
  EXPECT_TRUE(wait_until([&] { return threads.threads_now() == 0; }))
      << threads.threads_now() << " threads";
}

// With waits as short as these, jobs are handed over as the waits run out:
// each must run exactly once.
TEST(ReusedThreads, AJobHandedOverAsTheWaitEndsRunsOnce) {
  for (const auto idle : {0ms, 1ms}) {
    SCOPED_TRACE(idle.count());
    struct Count {
      std::atomic<int> runs{0};
      static void run(void* argument) { static_cast<Count*>(argument)->runs.fetch_add(1); }
    } count;
    reused_threads threads(idle, 4);
    constexpr int jobs = 2000;
    for (int i = 0; i < jobs; ++i) {
      ASSERT_EQ(0, threads.run(Count::run, &count));
      // Every other job waits for the ones before, so the threads are
      // between jobs when the next comes.
      if (i % 2 == 1) {
        ASSERT_TRUE(wait_until([&] { return count.runs.load() == i + 1; }));
      }
    }
    ASSERT_TRUE(wait_until([&] { return count.runs.load() == jobs; }));
    ASSERT_TRUE(wait_until([&] { return threads.threads_now() == 0; }));
    EXPECT_EQ(jobs, count.runs.load());
  }
}

}  // namespace
}  // namespace base
