// The relay's log stream, message helpers and error text.
#include "request/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/format.h"
#include "base/secret.h"

FILE* log_stream = stdout;
const char* program_name = "murkgate";
std::atomic<uint32_t> debug_flags{0};

std::string error_text(int error_number) {
  // strerrordesc_np says "no text" with a null result, where strerror_r would
  // make up an "Unknown error" line of its own.
  const char* text = strerrordesc_np(error_number);
  if (text != nullptr) return text;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "(errno = %d)", error_number);
  return buffer;
}

namespace {

// What log_error writes for err: "prefix: text\n", or "text\n" for an empty
// or null prefix. log_failure ends its one-write lines with the same.
std::string error_line(const char* prefix, int err) {
  std::string line;
  if (prefix != nullptr && prefix[0] != '\0') {
    line = prefix;
    line += ": ";
  }
  line += error_text(err);
  line += '\n';
  return line;
}

}  // namespace

void log_error(FILE* stream, const char* prefix) {
  const int err = errno;
  const std::string line = error_line(prefix, err);
  std::fwrite(line.data(), 1, line.size(), stream);
  errno = err;
}

void log_write(std::string_view bytes) {
  if (bytes.empty()) return;
  // Traces copy what the browser sent, which may hold the password.
  const std::string shown = base::hide_secret(bytes);
  std::fwrite(shown.data(), 1, shown.size(), log_stream);
}

void log_printf(const char* format, ...) {
  const int err = errno;
  va_list args;
  va_start(args, format);
  const std::string text = base::vformat_text(format, args);
  va_end(args);
  log_write(text);
  // A caller may still report errno after a progress message.
  errno = err;
}

void log_failure(const char* format, ...) {
  const int err = errno;
  va_list args;
  va_start(args, format);
  std::string line = base::vformat_text(format, args);
  va_end(args);
  line += error_line("", err);
  log_write(line);
  errno = err;
}

void exit_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}
