// The levelled log: a thread's own line buffer, one locked write per line.
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/secret.h"

namespace base {

namespace {

constexpr int log_buffer_size = 65536;

// Written once at start-up, read by every line on every thread.
std::atomic<int> verbosity_threshold{1};

}  // namespace

void set_log_verbosity(int verbosity) {
  verbosity_threshold.store(verbosity, std::memory_order_relaxed);
}

int log_verbosity() { return verbosity_threshold.load(std::memory_order_relaxed); }

void log_at(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_at(level, format, args);
  va_end(args);
}

void vlog_at(int level, const char* format, va_list args) {
  if (level > log_verbosity()) return;
  // Threads run on small stacks: the line is built in a buffer of the
  // thread's own, grown once to the full size.
  thread_local std::string line;
  if (line.size() != static_cast<size_t>(log_buffer_size) + 1) {
    line.resize(static_cast<size_t>(log_buffer_size) + 1);
  }
  const int wanted = vsnprintf(line.data(), log_buffer_size, format, args);
  size_t length = 0;
  if (wanted > 0) {
    length = wanted < log_buffer_size ? static_cast<size_t>(wanted)
                                      : static_cast<size_t>(log_buffer_size - 1);
  }
  hide_secret(line.data(), length);
  line[length] = '\n';
  // The stream's lock is held for the whole line, so lines of different
  // threads never mix; the flush lets a console or capture file see each line
  // as it happens, whatever buffering the program chose.
  flockfile(stdout);
  fwrite(line.data(), 1, length + 1, stdout);
  fflush(stdout);
  funlockfile(stdout);
}

}  // namespace base
