// printf-style formatting into a std::string as long as the result needs, so
// no caller keeps a fixed buffer that cuts a long host, key or path short.
// Writing the text anywhere is the caller's business.
#ifndef MURK_BASE_FORMAT_H
#define MURK_BASE_FORMAT_H

#include <cstdarg>
#include <string>

namespace base {

// The formatted text, whole; empty when the format fails. Leaves args as a
// va_list the caller still ends with va_end (it is copied, never consumed).
// Any thread.
[[gnu::format(printf, 1, 0)]] std::string vformat_text(const char* format, va_list args);
[[gnu::format(printf, 1, 2)]] std::string format_text(const char* format, ...);

}  // namespace base

#endif  // MURK_BASE_FORMAT_H
