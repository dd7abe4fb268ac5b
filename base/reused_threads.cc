// Each waiting thread has a wake-up of its own, so a job goes to the thread
// chosen for it (the last to begin waiting) and wakes no other; the wake-up
// comes after the lock is released, so the woken thread does not wait for
// the lock in turn.
#include "base/reused_threads.h"

#include <algorithm>
#include <cerrno>

#include "base/thread.h"

namespace base {

// One thread's job and wake-up. The job fields are written by run under the
// set's lock while the thread waits (or before it starts) and read by the
// thread.
struct reused_threads::worker {
  reused_threads* set = nullptr;
  void (*entry)(void*) = nullptr;
  void* argument = nullptr;
  std::condition_variable wake;
};

reused_threads::reused_threads(std::chrono::milliseconds idle, size_t most_idle)
    : idle_(idle), most_idle_(most_idle) {
  waiting_.reserve(most_idle);
}

reused_threads::~reused_threads() {
  std::unique_lock<std::mutex> hold(mutex_);
  ending_ = true;
  for (worker* waiter : waiting_) waiter->wake.notify_one();
  all_ended_.wait(hold, [this] { return threads_ == 0; });
}

int reused_threads::run(void (*entry)(void*), void* argument) {
  worker* record = nullptr;
  bool waited = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!waiting_.empty()) {
      record = waiting_.back();
      waiting_.pop_back();
      waited = true;
    } else {
      ++threads_;
      if (spare_.empty()) {
        records_.push_back(std::make_unique<worker>());
        record = records_.back().get();
        record->set = this;
      } else {
        record = spare_.back();
        spare_.pop_back();
      }
    }
    record->entry = entry;
    record->argument = argument;
  }
  if (waited) {
    // The thread may have taken the job already, as its wait ended: then
    // this wakes whichever thread holds the record now, which waits on.
    record->wake.notify_one();
    return 0;
  }
  if (start_thread(thread_main, record) != 0) {
    const int err = errno;
    thread_ended(record);
    errno = err;
    return -1;
  }
  return 0;
}

size_t reused_threads::threads_now() {
  std::lock_guard<std::mutex> hold(mutex_);
  return threads_;
}

size_t reused_threads::waiting_now() {
  std::lock_guard<std::mutex> hold(mutex_);
  return waiting_.size();
}

void* reused_threads::thread_main(void* argument) {
  auto* const self = static_cast<worker*>(argument);
  reused_threads* const set = self->set;
  do {
    self->entry(self->argument);
  } while (set->wait_for_job(self));
  set->thread_ended(self);
  return nullptr;
}

bool reused_threads::wait_for_job(worker* self) {
  std::unique_lock<std::mutex> hold(mutex_);
  self->entry = nullptr;
  if (ending_ || waiting_.size() >= most_idle_) return false;
  waiting_.push_back(self);
  self->wake.wait_for(hold, idle_, [&] { return self->entry != nullptr || ending_; });
  // A job handed over just as the wait timed out is still this thread's:
  // run took it off the list.
  if (self->entry != nullptr) return true;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), self));
  return false;
}

void reused_threads::thread_ended(worker* self) {
  // The last touch of the set by this thread: the destructor may return as
  // soon as the lock is released.
  std::lock_guard<std::mutex> hold(mutex_);
  self->entry = nullptr;
  spare_.push_back(self);
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace base
