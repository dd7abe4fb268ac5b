// Printable text: every control byte masked, everything else kept.
#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Printable, MasksControlBytesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "a?b?c?d"},
      {"\x1b[31mred", "?[31mred"},
      {std::string("nul\0here", 8), "nul?here"},
      {"del\x7f", "del?"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, printable(c.in));
  }
  EXPECT_TRUE(is_control_byte('\x1f'));
  EXPECT_FALSE(is_control_byte(' '));
  EXPECT_FALSE(is_control_byte('\x80'));
}

}  // namespace
}  // namespace base
