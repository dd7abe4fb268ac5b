// The secret's mask: every occurrence covered, escaped spellings too,
// lengths kept, nothing else touched, and nothing masked while there is no
// secret.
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
      // A browser writes blanks, quotes and bytes above 127 of a typed
      // address as escapes: each spelling is covered whole.
      {"a b\"c", "GET /x?a%20b%22c HTTP/1.1", "GET /x?********* HTTP/1.1"},
      {"a/b", "a%2fb and %61/%62", "***** and *******"},
      {"pw", "%70%57 %7", "%70%57 %7"},  // "%57" is "W"; "%7" is no escape
      {"pw", "x=p%77", "x=****"},        // an escape that ends the text
      // A "%" of the secret may be written as itself or as "%25".
      {"5%25", "5%25 5%2525", "**** ******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::set_secret(c.secret);
    EXPECT_EQ(c.shown, base::hide_secret(std::string_view(c.text)));
  }
  base::set_secret("");
}

// A guess one character off the password is no secret to the mask, yet
// shows nearly all of it: whatever follows a switch address is covered to
// the end of its line, in any letter case, with or without a password.
TEST(Secret, TextAfterASwitchAddressIsCoveredToTheLineEnd) {
  struct Case {
    const char* secret;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"", "404: noblock?correct horse batter", "404: noblock?********************"},
      {"", "GET http://murk/NoBlock?pw HTTP/1.1\r\nHost: murk\r\n",
       "GET http://murk/NoBlock?***********\r\nHost: murk\r\n"},
      {"", "Referer: http://murk/BLOCK?x\nnext line", "Referer: http://murk/BLOCK?*\nnext line"},
      {"", "block? and block?", "block?***********"},
      {"", "noblock without mark", "noblock without mark"},
      {"pw", "pw then noblock?", "** then noblock?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::set_secret(c.secret);
    EXPECT_EQ(c.shown, base::hide_secret(std::string_view(c.text)));
  }
  base::set_secret("");
}

}  // namespace
