// Threads kept for the next job: a thread that has run its job waits a while
// for another before it ends, so a stream of short jobs (a browser
// connection each) costs a thread start only when every thread is busy.
// What a job does, and how its end is noticed, is left to its submitter.
//
// Threads: run may be called from any thread, but none may still be in it
// once the destructor begins; the destructor waits until every thread of the
// set has ended.
#ifndef MURK_BASE_REUSED_THREADS_H
#define MURK_BASE_REUSED_THREADS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class reused_threads {
 public:
  // A thread that has ended a job waits up to idle for the next one; when
  // most_idle threads wait already, it ends at once instead, so a burst's
  // threads do not all stay.
  reused_threads(std::chrono::milliseconds idle, size_t most_idle);
  // Ends the waiting threads, then waits until the busy ones have ended
  // their jobs and gone.
  ~reused_threads();
  reused_threads(const reused_threads&) = delete;
  reused_threads& operator=(const reused_threads&) = delete;

  // Runs entry(argument) on the thread that began waiting last, or on a new
  // thread of base::start_thread's stack size when none waits. Returns 0, or
  // -1 with errno set when none waits and no thread can be started (entry is
  // then never called, and argument stays the caller's).
  int run(void (*entry)(void*), void* argument);

  // Threads alive now, busy or waiting.
  size_t threads_now();
  // Threads waiting for a job now.
  size_t waiting_now();

 private:
  struct worker;
  static void* thread_main(void* argument);
  // True with worker's next job in place; false when the thread is to end.
  bool wait_for_job(worker* self);
  void thread_ended(worker* self);

  const std::chrono::milliseconds idle_;
  const size_t most_idle_;
  // Guards everything below. Held while a job is handed over or a waiter
  // comes and goes, never while a job runs.
  std::mutex mutex_;
  // The waiting threads, the one that began waiting last at the back: it
  // gets the next job, so under a light load the others time out and end.
  std::vector<worker*> waiting_;
  // Every thread's record, kept for the next thread when its thread ends:
  // a job's wake-up may come after its thread took the job at its wait's
  // end, and even after that thread ended, so a record lives as long as
  // the set (a few dozen bytes for each thread that ran at once).
  std::vector<std::unique_ptr<worker>> records_;
  std::vector<worker*> spare_;  // the records of ended threads
  size_t threads_ = 0;  // started and not yet ended
  bool ending_ = false;  // the destructor runs
  std::condition_variable all_ended_;
};

}  // namespace base

#endif  // MURK_BASE_REUSED_THREADS_H
