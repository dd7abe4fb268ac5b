// The progress bar. Redrawn five times a second; each drawing is one write
// of the whole line, which ends by erasing what a longer line before it
// left on the terminal.
#include "tools/put_progress.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/thread.h"

namespace murkput {

namespace {

// The longest pause between drawings; a signal from stop() cuts it short.
constexpr int redraw_interval_ms = 200;
constexpr int bar_cells = 24;

// Held for each write to standard error of a bar or of a line beside one,
// so that a line never lands in the middle of the bar.
std::mutex screen_mutex;
bool bar_on_screen = false;  // guarded by screen_mutex

struct unit {
  const char* name;
  double bytes;
};

// Picks the largest unit that the value fills at least once: 1536 gets KiB, 1023 stays in B.
unit unit_for(uint64_t total) {
  if (total >= (1ull << 30)) return {"GiB", 1024.0 * 1024 * 1024};
  if (total >= (1ull << 20)) return {"MiB", 1024.0 * 1024};
  if (total >= (1ull << 10)) return {"KiB", 1024.0};
  return {"B", 1.0};
}

// "1:05" or "1:02:05".
std::string clock_text(double seconds) {
  // Rounded before it is split, so 59.6 seconds becomes 60 and reads "1:00", not "0:60".
  const long long whole = std::llround(seconds);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string amount(double bytes, const unit& in) {
  char text[32];
  if (in.bytes == 1.0) {
    std::snprintf(text, sizeof text, "%.0f", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f", bytes / in.bytes);
  }
  return text;
}

}  // namespace

std::string progress_line(uint64_t done, uint64_t total, double elapsed_s, bool finished) {
  // The count comes from a callback and may pass the total. Without the clamp, filled could exceed
  // bar_cells and total - done below would wrap around.
  if (done > total) done = total;
  // An empty total counts as complete, which also avoids dividing by zero.
  const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  // Rounds down: at 99% the product is 23.76, so 23 of the 24 cells are filled.
  const int filled = static_cast<int>(share * bar_cells);
  std::string line = "murkput: [" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(bar_cells - filled), '-') + "] ";
  const unit of_total = unit_for(total);
  line += amount(static_cast<double>(done), of_total) + " of " +
          amount(static_cast<double>(total), of_total) + " " + of_total.name;
  const double rate = elapsed_s > 0 ? static_cast<double>(done) / elapsed_s : 0;
  // The rate gets a unit of its own, so a total in GiB can stand beside a rate in KiB/s.
  const unit of_rate = unit_for(static_cast<uint64_t>(rate));
  line += ", " + amount(rate, of_rate) + " " + of_rate.name + "/s";
  if (finished) {
    line += ", took " + clock_text(elapsed_s);
  } else if (done == 0 || rate <= 0) {
    line += ", --:-- left";
  } else {
    // Reached only with a rate above zero, so the division is sound: 300 bytes left at 100 B/s
    // gives "0:03".
    line += ", " + clock_text(static_cast<double>(total - done) / rate) + " left";
  }
  return line;
}

void write_error_line(const std::string& line) {
  const std::lock_guard<std::mutex> hold(screen_mutex);
  if (bar_on_screen) std::fputs("\r\033[K", stderr);
  bar_on_screen = false;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

progress_bar::progress_bar(uint64_t total, std::function<uint64_t()> done)
    : total_(total), done_(std::move(done)), started_at_(std::chrono::steady_clock::now()) {}

progress_bar::~progress_bar() { stop(); }

bool progress_bar::start() {
  // started_ records whether there is a thread for stop() to join.
  started_ = base::start_joinable_thread(&progress_bar::run, this, &thread_) == 0;
  return started_;
}

void progress_bar::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), or a call after a
  // failed start, do nothing.
  if (!started_) return;
  started_ = false;
  // Set before the signal, so that the woken thread finds it true and leaves its loop.
  stopping_.store(true);
  wake_.signal();
  // Joined before the final drawing, so the thread cannot draw over it.
  pthread_join(thread_, nullptr);
  show(true);
  // Taken only after show() has returned: show() locks the same mutex, which is not recursive.
  const std::lock_guard<std::mutex> hold(screen_mutex);
  std::fputc('\n', stderr);
  bar_on_screen = false;
}

void* progress_bar::run(void* self) {
  static_cast<progress_bar*>(self)->loop();
  return nullptr;
}

void progress_bar::loop() {
  for (;;) {
    // Read before stopping_, so that a signal sent after that check can be told from those already
    // seen.
    const uint64_t seen = wake_.seen();
    if (stopping_.load()) return;
    show(false);
    wake_.wait(seen, std::chrono::milliseconds(redraw_interval_ms));
  }
}

void progress_bar::show(bool finished) const {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_at_;
  std::string line = "\r";
  // Built before the lock is taken, so a slow done_() does not hold up write_error_line().
  line += progress_line(done_(), total_, elapsed.count(), finished);
  line += "\033[K";
  const std::lock_guard<std::mutex> hold(screen_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  bar_on_screen = true;
}

}  // namespace murkput
