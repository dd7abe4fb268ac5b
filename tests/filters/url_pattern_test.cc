// URL patterns: what a cleaned rule line parses into, how domains compare
// part by part from the right, and the whole pattern test on port, domain and
// path.
#include "filters/url_pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "request/parsers.h"

namespace {

// The tests climb from parsing to the full match. parse_url_pattern cuts a rule's text into
// domain, port and path and counts the domain's parts, while split_domain cuts a request's host
// into parts the same way. compare_domain sets the two against each other and returns 0 for a
// match, and url_pattern_matches adds the port and path of a parsed request.
TEST(ParseUrlPattern, DomainPortAndPath) {
  struct Case {
    const char* text;
    const char* domain;
    int port;
    const char* path;  // null: none
    int parts;
  };
  // Port 0 means the pattern names no port. Leading digits count, so 8080x gives 8080 while x
  // gives 0, and a colon after the first slash belongs to the path. The domain keeps its case and
  // dots as written, but empty parts are not counted: "Shop..Test." has 2.
  const Case cases[] = {
      {"ads.shop.test:81/img", "ads.shop.test", 81, "/img", 3},
      {"/banners/", "", 0, "/banners/", 0},
      {"shop.test", "shop.test", 0, nullptr, 2},
      {"shop.test:x/a:b", "shop.test", 0, "/a:b", 2},
      {"shop.test:8080x", "shop.test", 8080, nullptr, 2},
      {"Shop..Test.", "Shop..Test.", 0, nullptr, 2},
      {"...:81", "...", 81, nullptr, 0},
      {":", "", 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    url_pattern pattern;
    parse_url_pattern(c.text, &pattern);
    EXPECT_EQ(c.text, pattern.spec);
    EXPECT_EQ(c.domain, pattern.domain);
    EXPECT_EQ(c.port, pattern.port);
    EXPECT_EQ(c.path != nullptr, pattern.path.has_value());
    // The check above does not end the test, so the path is tested again before it is
    // dereferenced.
    if (c.path != nullptr && pattern.path) {
      EXPECT_EQ(c.path, *pattern.path);
      EXPECT_EQ(static_cast<int>(std::string(c.path).size()), pattern.path_length);
    }
    EXPECT_EQ(c.parts, pattern.domain_count);
  }
}

TEST(SplitDomain, LowerCasedPartsAndTheBound) {
  const url_pattern host = split_domain("..W3.Shop..TEST.");
  // Ends the test on a wrong count, before parts that may not exist are read.
  ASSERT_EQ(3, host.domain_count);
  EXPECT_STREQ("w3", host.domain_parts[0]);
  EXPECT_STREQ("shop", host.domain_parts[1]);
  EXPECT_STREQ("test", host.domain_parts[2]);
  EXPECT_EQ(0, split_domain("").domain_count);
  EXPECT_EQ(0, split_domain("...").domain_count);
  std::string many;
  for (int i = 0; i < max_domain_parts; ++i) many += "a.";
  EXPECT_EQ(max_domain_parts, split_domain(many.c_str()).domain_count);
  // The trailing dot added no part, so the host stood exactly at the bound. One part more and the
  // result is empty, with no buffer, not a host cut to the first max_domain_parts.
  many += "b";
  EXPECT_EQ(0, split_domain(many.c_str()).domain_count);
  EXPECT_EQ(nullptr, split_domain(many.c_str()).domain_buffer);
}

TEST(CompareDomain, PartsFromTheRightWithStars) {
  struct Case {
    const char* pattern;
    const char* host;
    int result;
  };
  // Extra parts on the left of the host are ignored, but each pattern part needs a partner:
  // *.shop.test has three and fails on shop.test. Within a part a star may stand for nothing, so
  // ad* takes "ad"; without a star the whole part must be equal. Numeric addresses get no special
  // treatment, so 0.1 matches 10.0.0.1.
  const Case cases[] = {
      {"shop.test", "shop.test", 0},
      {"shop.test", "w3.shop.test", 0},
      {"shop.test", "a.b.shop.test", 0},
      {"shop.test", "myshop.test", 1},
      {"shop.test", "shop.test.invalid", 1},
      {"shop.test", "test", 1},
      {"*.shop.test", "x.shop.test", 0},
      {"*.shop.test", "shop.test", 1},
      {"shop.*", "shop.test", 0},
      {"shop.*", "w3.shop.invalid", 0},
      {"ad*.shop.test", "ad.shop.test", 0},
      {"ad*.shop.test", "ads.shop.test", 0},
      {"ad*.shop.test", "adserver.shop.test", 0},
      {"ad*.shop.test", "a.shop.test", 1},
      {"a*b.test", "axyz.test", 0},
      {"0.1", "10.0.0.1", 0},
      {"Shop.Test", "SHOP.test", 0},
      {"*", "anything.test", 0},
      {"shop", "shop", 0},
      {"sho", "shop", 1},
      {"shopx", "shop", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.host);
    url_pattern pattern;
    parse_url_pattern(c.pattern, &pattern);
    EXPECT_EQ(c.result, compare_domain(pattern, split_domain(c.host)));
  }
}

TEST(UrlPatternMatches, PortDomainAndCaseSensitivePathPrefix) {
  struct Case {
    const char* pattern;
    const char* line;
    bool matches;
  };
  // The path is a plain prefix, so /ads also takes /adsl. A CONNECT line has no path and fails any
  // pattern with one, though a domain alone can match it. A pattern without a port accepts 8080,
  // while :81 rejects a URL that names no port. "." has no parts to compare and so fits every
  // host.
  const Case cases[] = {
      {"/ads", "GET http://x.test/ads HTTP/1.0", true},
      {"/ads", "GET http://y.test/ads/x HTTP/1.0", true},
      {"/ads", "GET http://y.test/adsl HTTP/1.0", true},
      {"/ads", "GET http://y.test/Ads HTTP/1.0", false},
      {"/ads", "GET http://y.test/ad HTTP/1.0", false},
      {"/ads", "CONNECT y.test:443 HTTP/1.0", false},
      {"y.test", "CONNECT y.test:443 HTTP/1.0", true},
      {"shop.test:81", "GET http://shop.test:81/ HTTP/1.0", true},
      {"shop.test:81", "GET http://shop.test/ HTTP/1.0", false},
      {"shop.test", "GET http://shop.test:8080/ HTTP/1.0", true},
      {".", "GET http://any.test/ HTTP/1.0", true},
      {"*", "GET http://any.test/ HTTP/1.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.line);
    url_pattern pattern;
    parse_url_pattern(c.pattern, &pattern);
    parsed_request request;
    parse_request_line(c.line, &request);
    // Must hold before request.host is dereferenced below.
    ASSERT_TRUE(request.request_line);
    EXPECT_EQ(c.matches,
              url_pattern_matches(pattern, request, split_domain(request.host->c_str())));
  }
}

}  // namespace
