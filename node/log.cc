// murknode's log: formats a whole line, then writes it with one fwrite.
#include "node/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/printable.h"

namespace murknode {

namespace {

// Written by main before the first connection thread; read-only afterwards.
int log_level = log_errors;

constexpr size_t loggable_limit = 300;

}  // namespace

void set_log_level(int level) { log_level = level; }

bool log_enabled(int level) { return level <= log_level; }

void node_log(int level, const char* format, ...) {
  if (!log_enabled(level)) return;
  std::string line = "murknode: ";
  va_list args;
  va_start(args, format);
  line += base::vformat_text(format, args);
  va_end(args);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string loggable(std::string_view text) {
  const bool cut = text.size() > loggable_limit;
  std::string safe = base::printable(text.substr(0, loggable_limit));
  if (cut) safe += "...";
  return safe;
}

std::string error_text(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

}  // namespace murknode
