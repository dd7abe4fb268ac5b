// The relay's message stream and error reporting: where relay messages go,
// the name that begins them, the debug bits that switch optional traces on,
// and the calls that turn the thread's error number into text. The connection
// handler, the filters and the configuration reader all write through these.
//
// Threads: log_stream and program_name are written on the main thread before
// any connection thread starts and only read afterwards; debug_flags is
// stored whenever a configuration is installed (start-up, reload). Every
// write to log_stream is one call on an unbuffered stream, so the lines of
// different threads never mix within one write.
#ifndef MURK_REQUEST_LOG_H
#define MURK_REQUEST_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Bits of debug_flags ("debug" directive). The bit of value 4 means nothing.
constexpr uint32_t debug_request_lines = 1;   // "GPC" line per request
constexpr uint32_t debug_connections = 2;     // bind, accept, connect events
constexpr uint32_t debug_header_rules = 8;    // header rule trace
constexpr uint32_t debug_socket_copy = 16;    // copy of all bytes sent

// Standard output at start; the log file once one is configured and opens.
extern FILE* log_stream;
// "murkgate": begins every relay message.
extern const char* program_name;
// The "debug" bits of the settings in force (relay_settings::debug_flags),
// mirrored here so that every log call can test them.
extern std::atomic<uint32_t> debug_flags;

inline bool debug_on(uint32_t bit) {
  return (debug_flags.load(std::memory_order_relaxed) & bit) != 0;
}

// The platform's message for error_number, or "(errno = N)" when it has none.
std::string error_text(int error_number);

// Completes a failure message: writes "prefix: text\n" (or "text\n" for an
// empty or null prefix) with the text of the calling thread's errno, taken
// before anything else runs. Leaves errno as it found it.
void log_error(FILE* stream, const char* prefix);

// Formats the whole message and writes it to log_stream in one call.
[[gnu::format(printf, 1, 2)]] void log_printf(const char* format, ...);
// A failed call's line: the formatted message, which names what failed and
// ends in ": ", then the text of the calling thread's errno (taken before
// anything else runs) and a line end, written to log_stream in one call. The
// bytes are those of log_printf followed by log_error(log_stream, ""); one
// write keeps another thread's output out of the middle of the line. Leaves
// errno as it found it.
[[gnu::format(printf, 1, 2)]] void log_failure(const char* format, ...);
// Writes bytes to log_stream in one call.
void log_write(std::string_view bytes);

// Ends the process with status once buffered output is out. Static
// destructors are skipped: connection threads may still be using the
// settings and records they would tear down.
[[noreturn]] void exit_process(int status);

#endif  // MURK_REQUEST_LOG_H
