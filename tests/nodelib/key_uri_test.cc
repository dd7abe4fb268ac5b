// Key URIs: prefixes, key kinds, "//" path parts and the field limits.
#include "nodelib/key_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mwp::KeyKind;

// Parses URIs and compares the resulting fields. A leading "murkway:" and then "MSK@" are dropped,
// the next prefix sets the kind, with KSK when none fits, and the rest is cut at each "//" into
// parts. For an SSK the first slash separates body and document name. canonical joins kind, body
// and name without the parts, and overlong fields are shortened, not refused.
TEST(ParseUri, ClassifiesKeysAndCutsPaths) {
  struct Case {
    const char* in;
    KeyKind kind;
    const char* body;
    const char* doc;
    const char* canonical;
    std::vector<std::string> parts;
  };
  // The first case loses two prefixes, is cut at "//" into "abc/site" and "index.html", then
  // splits into body abc and name site. A trailing "//" adds an empty part.
  const Case cases[] = {
      {"murkway:MSK@SSK@abc/site//index.html", KeyKind::SSK, "abc", "site", "SSK@abc/site",
       {"index.html"}},
      {"gpl.txt", KeyKind::KSK, "gpl.txt", "", "KSK@gpl.txt", {}},
      {"KSK@gpl.txt", KeyKind::KSK, "gpl.txt", "", "KSK@gpl.txt", {}},
      {"CHK@xyz,abc", KeyKind::CHK, "xyz,abc", "", "CHK@xyz,abc", {}},
      {"SSK@abc/site/sub", KeyKind::SSK, "abc", "site/sub", "SSK@abc/site/sub", {}},
      {"KSK@a//", KeyKind::KSK, "a", "", "KSK@a", {""}},
      {"KSK@a//b//c", KeyKind::KSK, "a", "", "KSK@a", {"b", "c"}},
      {"KSK@a//b////c", KeyKind::KSK, "a", "", "KSK@a", {"b", "", "c"}},
      {"KSK@a//b//", KeyKind::KSK, "a", "", "KSK@a", {"b", ""}},
      {"MSK@KSK@a//b", KeyKind::KSK, "a", "", "KSK@a", {"b"}},
      {"murkway:CHK@q", KeyKind::CHK, "q", "", "CHK@q", {}},
      // Prefixes are case-sensitive and only count at the start.
      {"ksk@a", KeyKind::KSK, "ksk@a", "", "KSK@ksk@a", {}},
      {"MURKWAY:KSK@a", KeyKind::KSK, "MURKWAY:KSK@a", "", "KSK@MURKWAY:KSK@a", {}},
      {"KSK@murkway:x", KeyKind::KSK, "murkway:x", "", "KSK@murkway:x", {}},
      // An SSK without a document name goes to the node as it is.
      {"SSK@abc", KeyKind::SSK, "abc", "", "SSK@abc", {}},
      {"SSK@abc//p", KeyKind::SSK, "abc", "", "SSK@abc", {"p"}},
      {"SSK@/x", KeyKind::SSK, "", "x", "SSK@/x", {}},
      {"", KeyKind::KSK, "", "", "KSK@", {}},
      {"//x", KeyKind::KSK, "", "", "KSK@", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto uri = mwp::mwpParseUri(c.in);
    // Even an empty URI gives a result.
    ASSERT_TRUE(uri);
    EXPECT_EQ(c.kind, uri->kind);
    EXPECT_EQ(c.body, uri->keyBody);
    EXPECT_EQ(c.doc, uri->docName);
    EXPECT_EQ(c.canonical, uri->canonical);
    EXPECT_EQ(c.parts, uri->parts);
    EXPECT_EQ(static_cast<int>(c.parts.size()), uri->partCount);
  }
}

TEST(ParseUri, CutsOverlongFieldsToTheirLimits) {
  const std::string body(300, 'b');
  const std::string doc(300, 'd');
  const auto ssk = mwp::mwpParseUri("SSK@" + body + "/" + doc + "//part");
  EXPECT_EQ(std::string(127, 'b'), ssk->keyBody);
  EXPECT_EQ(std::string(127, 'd'), ssk->docName);
  EXPECT_EQ(255u, ssk->canonical.size());
  // 4 + 127 + 1 + 123 = 255: the whole is cut once more, so canonical holds 4 characters less of
  // the name than docName.
  EXPECT_EQ("SSK@" + std::string(127, 'b') + "/" + std::string(123, 'd'), ssk->canonical);
  EXPECT_EQ(std::vector<std::string>{"part"}, ssk->parts);

  const auto ksk = mwp::mwpParseUri(body);
  EXPECT_EQ(std::string(127, 'b'), ksk->keyBody);
  // 131 characters, below 255, so no second cut.
  EXPECT_EQ("KSK@" + std::string(127, 'b'), ksk->canonical);
}

}  // namespace
