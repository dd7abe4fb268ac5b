// A value published whole to many threads: a reader takes a shared_ptr to
// the one in force and may keep it as long as it likes; a writer replaces it
// with another. What a reader holds never changes, and the one replaced goes
// with its last holder.
//
// Threads: any thread may load and store. The lock is held only while the
// pointer is copied or swapped, never across I/O, and the replaced value is
// let go after the lock. (A lock, not std::atomic<std::shared_ptr>: the
// standard library's lock bit inside that type is invisible to
// ThreadSanitizer, which then reports every load racing every store.)
#ifndef MURK_BASE_PUBLISHED_H
#define MURK_BASE_PUBLISHED_H

#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <typename T>
class published {
 public:
  explicit published(std::shared_ptr<const T> first) : value_(std::move(first)) {}
  published(const published&) = delete;
  published& operator=(const published&) = delete;

  // The value in force now.
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // Makes next the value in force.
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(next);
    }
    // next holds the replaced value here, and may free it.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;  // guarded by mutex_
};

}  // namespace base

#endif  // MURK_BASE_PUBLISHED_H
