// The 404 pages of keys: the plain page without the directives, the
// missing-document page, the helpful page for each reason, and outside text
// that must stay text (every Murkway page can read these answers).
#include "gateway/pages.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/settings.h"
#include "gateway/site_origin.h"
#include "tests/support/gateway_pages.h"

namespace {

gateway_settings with(int missing_documents, int helpful_pages) {
  gateway_settings settings;
  settings.missing_documents = missing_documents;
  settings.helpful_pages = helpful_pages;
  return settings;
}

const not_found_cause missing{not_found_reason::missing_document, ""};

TEST(NotFoundPages, WithoutTheDirectivesEveryReasonGetsThePlainPage) {
  for (const not_found_reason reason :
       {not_found_reason::not_in_network, not_found_reason::no_route,
        not_found_reason::malformed_key, not_found_reason::missing_document,
        not_found_reason::not_fetched}) {
    EXPECT_EQ(murk_test::not_found_page,
              not_found_answer_for("KSK@site//x", {reason, "why"}, with(0, 0)));
  }
  // missing-documents changes only the page of a missing document.
  EXPECT_EQ(murk_test::not_found_page,
            not_found_answer_for("KSK@gone", {not_found_reason::not_in_network, ""}, with(1, 0)));
}

TEST(NotFoundPages, AMissingDocumentNamesTheSiteAndLinksItsDefaultDocument) {
  EXPECT_EQ(
      "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\n"
      "<html><head><title>Gloamer - Document Not Found</title>\n"
      "</head><body>\n"
      "<h1>Document Not Found</h1>\n"
      "<h3>The site <b>KSK@docs</b> has no document named <b>guide/gone.html?q=1</b>.</h3>\n"
      "<p>The site's default document is <a href=\"http://murk/KSK@docs//\">"
      "http://murk/KSK@docs//</a></p>\n"
      "</body></html>\n",
      not_found_answer_for("KSK@docs//guide/gone.html?q=1", missing, with(1, 0)));
}

// With site-origins the default document is the root of the site's own
// host; a root whose host takes the digest form goes through the path form,
// which redirects there once the host table knows it.
TEST(NotFoundPages, WithSiteOriginsTheDefaultDocumentIsAtTheSitesHost) {
  gateway_settings settings = with(1, 0);
  settings.site_origins = 1;
  const std::string page = not_found_answer_for("KSK@docs//gone.html", missing, settings);
  const std::string host = site_host_of("KSK@docs");
  ASSERT_FALSE(is_digest_form(host));
  EXPECT_NE(std::string::npos, page.find("<a href=\"http://" + host + "/\">")) << page;
  const std::string long_root = "KSK@" + std::string(200, 'l');
  ASSERT_TRUE(is_digest_form(site_host_of(long_root)));
  EXPECT_NE(std::string::npos,
            not_found_answer_for(long_root + "//x", missing, settings)
                .find("<a href=\"http://murk/" + long_root + "//\">"));
}

TEST(NotFoundPages, TheHelpfulPageSaysWhichKeyAndWhy) {
  struct Case {
    const char* key;
    not_found_cause cause;
    const char* why;
  };
  const Case cases[] = {
      {"KSK@gone", {not_found_reason::not_in_network, ""}, "(DataNotFound)"},
      {"KSK@far", {not_found_reason::no_route, ""}, "(RouteNotFound)"},
      {"SSK@", {not_found_reason::malformed_key, "empty key"}, "This is not a key: empty key."},
      {"KSK@site//b.html", missing, "The site <b>KSK@site</b> has no document named <b>b.html</b>."},
      {"KSK@odd", {not_found_reason::not_fetched, "the node reported Too busy"},
       "The key could not be served: the node reported Too busy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string page = not_found_answer_for(c.key, c.cause, with(0, 1));
    EXPECT_EQ(0u, page.find("HTTP/1.0 404 Page Not Found\n"));
    EXPECT_NE(std::string::npos, page.find("<p>Key: <b>" + std::string(c.key) + "</b></p>\n"));
    EXPECT_NE(std::string::npos, page.find(c.why)) << page;
    EXPECT_NE(std::string::npos, page.find("<a href=\"http://murk/\">"));
    EXPECT_NE(std::string::npos, page.find("http://murk/KSK@site//page.html"));
    EXPECT_EQ(c.cause.reason == not_found_reason::missing_document,
              page.find("<a href=\"http://murk/KSK@site//\">") != std::string::npos);
  }
}

// A key is the browser's text and the page is read on the origin of every
// Murkway page: markup in it stays text, and no link leaves http://murk.
TEST(NotFoundPages, OutsideTextStaysTextAndLinksStayOnTheGateway) {
  const std::string key = "/evil.test/<script>alert(1)</script>\"//x";
  for (const gateway_settings& settings : {with(1, 0), with(1, 1)}) {
    const std::string page = not_found_answer_for(key, missing, settings);
    EXPECT_EQ(std::string::npos, page.find("<script>"));
    EXPECT_NE(std::string::npos, page.find("&lt;script&gt;"));
    EXPECT_NE(std::string::npos,
              page.find("href=\"http://murk//evil.test/%3Cscript%3Ealert(1)%3C/script%3E%22//\""))
        << page;
    EXPECT_EQ(std::string::npos, page.find("href=\"//"));
  }
  const std::string reason =
      not_found_answer_for("KSK@x", {not_found_reason::malformed_key, "<b>bad</b>"}, with(0, 1));
  EXPECT_NE(std::string::npos, reason.find("&lt;b&gt;bad&lt;/b&gt;"));
}

TEST(KeyAddressPath, EscapesWhatTheGatewayWouldReadOtherwise) {
  EXPECT_EQ("KSK@a-b_c.d~e!$'()*+,;=:@/f", key_address_path("KSK@a-b_c.d~e!$'()*+,;=:@/f"));
  EXPECT_EQ("KSK@a%20b%3Fc%23d%25e%26f%22%C3%A9", key_address_path("KSK@a b?c#d%e&f\"\xc3\xa9"));
}

}  // namespace
