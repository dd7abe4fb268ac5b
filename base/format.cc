// Formatting into a string: a short text in one pass through a small buffer,
// a longer one measured by that pass and formatted again at its size.
#include "base/format.h"

#include <cstdio>

namespace base {

std::string vformat_text(const char* format, va_list args) {
  // Most lines are short; a frame buffer this size stays far from the
  // connection threads' stack limit.
  char small[512];
  va_list first;
  va_copy(first, args);
  const int length = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (length <= 0) return std::string();
  if (static_cast<size_t>(length) < sizeof small) {
    return std::string(small, static_cast<size_t>(length));
  }
  std::string text(static_cast<size_t>(length), '\0');
  va_list second;
  va_copy(second, args);
  // The string's own terminator slot takes the NUL vsnprintf writes.
  std::vsnprintf(text.data(), text.size() + 1, format, second);
  va_end(second);
  return text;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat_text(format, args);
  va_end(args);
  return text;
}

}  // namespace base
