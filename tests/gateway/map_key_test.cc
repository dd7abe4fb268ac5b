// The map-key rewrite on its own: which keys get the "//" after their site
// and which would not fit.
#include "gateway/map_key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MapKeyRewrite, DoublesTheSlashAfterTheSiteName) {
  struct Case {
    const char* in;
    const char* out;
    int result;
  };
  const Case cases[] = {
      {"MSK@SSK@k/site/index.html", "MSK@SSK@k/site//index.html", 0},
      {"MSK@SSK@k/site/", "MSK@SSK@k/site//", 0},
      {"MSK@SSK@k/site//a", "MSK@SSK@k/site//a", 0},
      {"MSK@SSK@k/site", "MSK@SSK@k/site", 0},
      {"MSK@SSK@k//x/y", "MSK@SSK@k//x//y", 0},
      {"MSK@SSK@k/", "MSK@SSK@k/", 0},
      {"murkway:MSK@SSK@k/s/p", "murkway:MSK@SSK@k/s//p", 0},
      {"SSK@k/site/index.html", "SSK@k/site/index.html", 0},
      {"MSK@KSK@k/site/x", "MSK@KSK@k/site/x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string key = c.in;
    EXPECT_EQ(c.result, map_key_rewrite(key));
    EXPECT_EQ(c.out, key);
  }
}

TEST(MapKeyRewrite, RefusesWhatWouldNotFit) {
  const std::string head = "MSK@SSK@k/site/";
  std::string fits = head + std::string(255, 't');
  EXPECT_EQ(0, map_key_rewrite(fits));
  EXPECT_EQ(head.size() + 256, fits.size());
  std::string long_tail = head + std::string(256, 't');
  EXPECT_EQ(-1, map_key_rewrite(long_tail));
  EXPECT_EQ(head.size() + 256, long_tail.size());
  // A key of 511 characters has no room for the added "/".
  std::string full = "MSK@SSK@" + std::string(496, 'k') + "/s/" + "tail";
  ASSERT_EQ(511u, full.size());
  EXPECT_EQ(-1, map_key_rewrite(full));
}

}  // namespace
