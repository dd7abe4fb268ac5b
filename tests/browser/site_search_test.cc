// A site put in with one "murkput -d", read in headless Chromium through
// murkgate with the shipped configuration, as documentation sites are read:
// the search page gets its own document with the query for its script, and
// a stylesheet linked with a cache-busting "?v=" applies.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/browser/browsers.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

TEST(SiteSearch, TheSearchPageReadsItsQueryAndAVersionedStylesheetApplies) {
  const std::string chromium = browser_test::find_chromium();
  ASSERT_FALSE(chromium.empty()) << "Chromium is not installed (.ci/run installs it)";
  TempDir dir;
  const RunningNode node = start_murknode(dir);
  ASSERT_TRUE(node.process);
  const std::string site = dir.file("site");
  ASSERT_EQ(0, ::mkdir(site.c_str(), 0755));
  write_file(site + "/index.html", "<!DOCTYPE html><html><body>the index</body></html>\n");
  write_file(site + "/style.css", "#found { color: rgb(1, 2, 3) }\n");
  write_file(site + "/search.html",
             "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"style.css?v=2\"></head>"
             "<body><p id=\"found\">nothing</p><script>"
             "window.addEventListener('load', () => {"
             "  const p = document.getElementById('found');"
             "  p.textContent = 'searched for ' + new URLSearchParams(location.search).get('q') +"
             "      ' in ' + getComputedStyle(p).color;"
             "});</script></body></html>\n");
  const browser_test::site_view view = browser_test::view_site(
      chromium, dir, node.port, site, "KSK@search-site",
      "KSK@search-site//search.html?q=add_executable");
  EXPECT_NE(std::string::npos, view.dom.find("searched for add_executable in rgb(1, 2, 3)"))
      << view.dom << view.gateway_log;
}

}  // namespace
