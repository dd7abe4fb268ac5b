// The secret's mask: every occurrence covered, lengths kept, nothing else
// touched, and nothing masked while there is no secret.
#include "base/secret.h"

#include <gtest/gtest.h>

namespace {

TEST(Secret, EveryOccurrenceIsCoveredAndNothingElse) {
  struct Case {
    const char* secret;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"pw", "404: noblock?pw", "404: noblock?**"},
      {"pw", "pwpw and pw", "**** and **"},
      {"aa", "aaa", "**a"},
      {"pass", "pas", "pas"},
      {"pass", "no secret here", "no secret here"},
      {"", "pw stays", "pw stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::set_secret(c.secret);
    EXPECT_EQ(c.shown, base::hide_secret(std::string_view(c.text)));
  }
  base::set_secret("");
}

}  // namespace
