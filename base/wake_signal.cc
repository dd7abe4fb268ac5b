// The bounded wake-up, on a condition variable.
#include "base/wake_signal.h"

namespace base {

void wake_signal::signal() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.fetch_add(1);
  }
  changed_.notify_all();
}

bool wake_signal::wait(uint64_t seen, std::chrono::milliseconds longest) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, longest, [&] { return events_.load() != seen; });
}

}  // namespace base
