// The levelled log on standard output: a line is written when its level is
// at most the verbosity, formatted whole and written in one call, so lines of
// different threads never mix. Which level a message gets is the caller's;
// the node library names its levels over these (nodelib/log.h).
//
// Threads: set_log_verbosity is called once at start-up; log_at from any
// thread.
#ifndef MURK_BASE_LOG_H
#define MURK_BASE_LOG_H

#include <cstdarg>

namespace base {

// Levels of a line.
constexpr int log_level_error = 0;
constexpr int log_level_critical = 1;
constexpr int log_level_normal = 2;
constexpr int log_level_verbose = 3;

// The verbosity threshold: a line is written when its level is at most this
// (default 1).
void set_log_verbosity(int verbosity);
int log_verbosity();

// When level <= the verbosity: formats the text (cut at 65535 bytes) and
// writes it plus a newline to standard output in one call, then flushes.
// Nothing is formatted otherwise.
[[gnu::format(printf, 2, 3)]] void log_at(int level, const char* format, ...);
[[gnu::format(printf, 2, 0)]] void vlog_at(int level, const char* format,
                                          va_list args);

}  // namespace base

#endif  // MURK_BASE_LOG_H
