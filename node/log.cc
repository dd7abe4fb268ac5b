// murknode's log: formats a whole line, then writes it with one fwrite.
#include "node/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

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
  constexpr std::string_view prefix = "murknode: ";
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  std::string line(prefix);
  if (static_cast<size_t>(length) < sizeof small) {
    line.append(small, static_cast<size_t>(length));
  } else {
    std::vector<char> big(static_cast<size_t>(length) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    line.append(big.data(), static_cast<size_t>(length));
  }
  va_end(again);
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
