// murkput's progress bar on a terminal: bytes put of the total, the rate so
// far and the time left, redrawn in place on standard error by a thread of
// its own until stopped. Whether to show it (standard error is a terminal)
// is the caller's choice.
#ifndef MURK_TOOLS_PUT_PROGRESS_H
#define MURK_TOOLS_PUT_PROGRESS_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/wake_signal.h"

namespace murkput {

// The line the bar shows, without the carriage return: a bar of the share
// done, "done of total" in one unit (B, KiB, MiB or GiB, chosen by the
// total), the rate so far and the time left at that rate ("--:--" until a
// byte is done). finished: the time taken in place of the time left.
std::string progress_line(uint64_t done, uint64_t total, double elapsed_s, bool finished);

// Writes a whole line (ending in a line feed) to standard error. While a bar
// is drawn, the line first erases it; the bar is drawn again below at its
// next redraw. Any thread.
void write_error_line(const std::string& line);

class progress_bar {
 public:
  // done() is asked from the bar's thread: it must be safe to call there
  // while the caller works (an atomic count, say).
  progress_bar(uint64_t total, std::function<uint64_t()> done);
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;
  ~progress_bar();  // stops

  // Starts the thread; false when it could not (nothing is shown then).
  bool start();
  // Draws the final line with a line end and ends the thread. Once.
  void stop();

 private:
  static void* run(void* self);
  void loop();
  void show(bool finished) const;

  const uint64_t total_;
  const std::function<uint64_t()> done_;
  const std::chrono::steady_clock::time_point started_at_;
  pthread_t thread_{};
  bool started_ = false;
  base::wake_signal wake_;              // signalled by stop()
  std::atomic<bool> stopping_{false};  // written by stop(), read by the thread
};

}  // namespace murkput

#endif  // MURK_TOOLS_PUT_PROGRESS_H
