// A value published whole to many threads: a reader takes a shared_ptr to
// the one in force and may keep it as long as it likes; a writer replaces it
// with another. What a reader holds never changes, and the one replaced goes
// with its last holder.
//
// Threads: any thread may load and store. The lock is held only while the
// pointer is copied or swapped, never across I/O, and the replaced value is
// let go after the lock. (A lock, not std::atomic<std::shared_ptr>: the
// standard library's lock bit inside that type is invisible to
// ThreadSanitizer, which then reports every load racing every store.) A
// version number counts the stores, so that a reader that keeps what it
// loaded can tell without the lock that it is still the value in force.
#ifndef MURK_BASE_PUBLISHED_H
#define MURK_BASE_PUBLISHED_H

#include <atomic>
#include <cstdint>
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
  // Makes *held the value in force, as *held = load() would; *seen keeps the
  // version *held was loaded at (0: never). While nothing was stored since,
  // *held stays as it is, with no lock taken and the shared count left
  // alone: a thread that serves request after request takes each request's
  // value this way.
  void refresh(std::shared_ptr<const T>* held, uint64_t* seen) const {
    if (*held && *seen == version_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *held = value_;
    *seen = version_.load(std::memory_order_relaxed);
  }
  // Makes next the value in force.
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(next);
      version_.fetch_add(1, std::memory_order_release);
    }
    // next holds the replaced value here, and may free it.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;  // guarded by mutex_
  // Stores so far, plus one; written under mutex_, read by refresh without.
  std::atomic<uint64_t> version_{1};
};

}  // namespace base

#endif  // MURK_BASE_PUBLISHED_H
