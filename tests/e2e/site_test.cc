// A small site as real documentation trees are made (a search page that
// reads "?q=", an asset linked with "?v=", a nested folder, a compressed
// file), put into murknode with one "murkput -d" and read through murkgate:
// documents with a query are their own documents, never the index, and a
// missing one is a 404 page with the shipped configuration or the index
// without it. The node is never asked for a query.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/site_redirect.h"

namespace {

using namespace murk_test;

constexpr char index_page[] = "<html><body><a href=\"search.html?q=word\">search</a></body></html>\n";
constexpr char search_page[] =
    "<html><body><script>document.title = new URLSearchParams(location.search).get('q');"
    "</script></body></html>\n";
constexpr char style_sheet[] = "body { color: black }\n";
constexpr char nested_page[] = "<html><body>nested</body></html>\n";
// A gzip member's first bytes and some more: served as stored.
const std::string compressed("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\x00zip", 15);

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = start_murknode(node_dir_, {"-v", "2"});
    ASSERT_TRUE(node_.process) << "murknode did not start";
    const std::string folder = node_dir_.file("site");
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "/guide'").c_str()));
    write_file(folder + "/index.html", index_page);
    write_file(folder + "/search.html", search_page);
    write_file(folder + "/style.css", style_sheet);
    write_file(folder + "/guide/nested.html", nested_page);
    write_file(folder + "/data.txt.gz", compressed);
    std::string out, err;
    ASSERT_EQ(0, run_murkput({"-n", "127.0.0.1", "-p", std::to_string(node_.port), "-d", folder,
                              "KSK@docs"},
                             &out, &err))
        << out << err;
  }

  std::string get(const RunningGateway& gate, const std::string& path) {
    return followed(gate.port,
                    http_exchange(gate.port, "GET http://murk/" + path + " HTTP/1.0\r\n\r\n"));
  }
  static std::string body_of(const std::string& answer) {
    const size_t end = answer.find("\n\n");
    return end == std::string::npos ? "" : answer.substr(end + 2);
  }

  TempDir node_dir_;
  RunningNode node_;
};

TEST_F(Site, DocumentsWithAQueryAreTheirOwnAndAMissingOneIsANotFoundPage) {
  TempDir shipped_dir;
  const RunningGateway shipped =
      start_murkgate(shipped_dir, node_.port, read_file(build_dir() + "/.murkgaterc"));
  ASSERT_TRUE(shipped.process);
  TempDir plain_dir;
  const RunningGateway plain = start_murkgate(plain_dir, node_.port, "");
  ASSERT_TRUE(plain.process);

  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"KSK@docs//", index_page, "text/html"},
      {"KSK@docs//?utm=x", index_page, "text/html"},
      {"KSK@docs//search.html?q=add_executable", search_page, "text/html"},
      {"KSK@docs//search.html?highlight=a//b", search_page, "text/html"},
      {"KSK@docs//style.css?v=2", style_sheet, "text/css"},
      {"KSK@docs//guide/nested.html", nested_page, "text/html"},
      {"KSK@docs//guide/nested.html?x=1#top", nested_page, "text/html"},
      {"KSK@docs//data.txt.gz", compressed, nullptr},
  };
  for (const RunningGateway* gate : {&shipped, &plain}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(gate == &shipped ? "shipped: " : "empty: ") + c.path);
      const std::string answer = get(*gate, c.path);
      EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\n")) << answer.substr(0, 300);
      EXPECT_EQ(c.body, body_of(answer));
      if (c.type != nullptr) {
        EXPECT_NE(std::string::npos, answer.find("Content-Type: " + std::string(c.type) + "\n"));
      }
    }
  }

  // A document the site lacks: the index without the directive, a 404 page
  // naming it with the shipped configuration.
  EXPECT_EQ(index_page, body_of(get(plain, "KSK@docs//gone.html")));
  const std::string missing = get(shipped, "KSK@docs//gone.html?v=1");
  EXPECT_EQ(0u, missing.find("HTTP/1.0 404 Page Not Found\n")) << missing;
  EXPECT_NE(std::string::npos, missing.find("<b>KSK@docs</b> has no document named <b>gone.html"));
  // With the shipped site-origins: the root of the site's own host.
  EXPECT_NE(std::string::npos, missing.find("The site's default document is <a href=\"http://"))
      << missing;
  EXPECT_NE(std::string::npos, missing.find(".invalid/\">")) << missing;
  EXPECT_TRUE(shipped.process->wait_for_output("404: KSK@docs//gone.html?v=1", 5s))
      << shipped.process->describe();

  // Neither node request carried a query.
  ASSERT_NE(std::string::npos, node_.process->output().find("ClientGet KSK@docs"));
  EXPECT_EQ(std::string::npos, node_.process->output().find("?")) << node_.process->describe();
}

}  // namespace
