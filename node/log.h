// murknode's log: levelled lines on standard output, each written with one
// call so lines of different connection threads never mix. Level 0 is
// silence, 1 errors (the default), 2 one line per request.
#ifndef MURK_NODE_LOG_H
#define MURK_NODE_LOG_H

#include <string>
#include <string_view>

namespace murknode {

constexpr int log_errors = 1;
constexpr int log_requests = 2;

// Set once by main before any connection thread starts.
void set_log_level(int level);
bool log_enabled(int level);

// Writes "murknode: " + the formatted text + "\n" and flushes, when level is
// enabled. Safe from any thread.
[[gnu::format(printf, 2, 3)]] void node_log(int level, const char* format, ...);

// Outside text made safe for one log line: control bytes become '?', and
// anything past 300 bytes is cut and marked with "...".
std::string loggable(std::string_view text);

// strerror for any thread.
std::string error_text(int err);

}  // namespace murknode

#endif  // MURK_NODE_LOG_H
