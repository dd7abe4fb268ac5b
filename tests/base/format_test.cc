// Formatting into a string: short and long texts whole, and a va_list the
// caller can still use afterwards.
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

[[gnu::format(printf, 1, 2)]] std::string twice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat_text(format, args);
  text += vformat_text(format, args);
  va_end(args);
  return text;
}

TEST(FormatText, KeepsTextsOfEveryLengthWhole) {
  // Either side of the small buffer's size, and far past it.
  for (const size_t length : {size_t{0}, size_t{1}, size_t{510}, size_t{511}, size_t{512},
                              size_t{513}, size_t{70000}}) {
    SCOPED_TRACE(length);
    const std::string word(length, 'k');
    EXPECT_EQ("<" + word + ">", format_text("<%s>", word.c_str()));
  }
  EXPECT_EQ("7 of 0x1f", format_text("%d of %#x", 7, 31u));
  EXPECT_EQ("", format_text("%s", ""));
}

TEST(FormatText, LeavesTheArgumentsForAnotherPass) {
  const std::string host(600, 'h');
  EXPECT_EQ("a:" + host + ";a:" + host + ";", twice("%c:%s;", 'a', host.c_str()));
}

}  // namespace
}  // namespace base
