// Every link on murkgate's own pages opens, with the shipped configuration:
// the gateway page, the status page, the relay's status page, the 404 page,
// the blocking alert, the blocked-address pages and the help page are
// fetched through murkgate as a browser would (a Referer from the page
// unless the link says rel="noreferrer"), every link among them to
// murkgate's own hosts is followed, and each must answer 200 with its
// anchor there. Links into Murkway keys are content, not murkgate's pages,
// and are left out. The help page has the anchor of every directive.
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/config.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

constexpr char password[] = "link-check-password-1";

struct link {
  std::string url;
  bool sends_referer = true;
};

std::string unescape_html(std::string text) {
  for (const auto& [entity, c] : std::map<std::string, std::string>{
           {"&amp;", "&"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at)) {
      text.replace(at, entity.size(), c);
      at += c.size();
    }
  }
  return text;
}

// The links of page (an answer to url) as absolute addresses.
std::vector<link> links_of(const std::string& page, const std::string& url) {
  std::vector<link> links;
  const std::regex anchor(R"(<a\s[^>]*>)", std::regex::icase);
  const std::regex href(R"(href\s*=\s*(?:\"([^\"]*)\"|([^\s>\"]+)))", std::regex::icase);
  const std::string origin = url.substr(0, url.find('/', 7));
  for (auto it = std::sregex_iterator(page.begin(), page.end(), anchor);
       it != std::sregex_iterator(); ++it) {
    const std::string tag = it->str();
    std::smatch m;
    if (!std::regex_search(tag, m, href)) continue;
    std::string target = unescape_html(m[1].matched ? m[1].str() : m[2].str());
    if (target.rfind("#", 0) == 0) {
      target = url.substr(0, url.find('#')) + target;
    } else if (target.rfind("/", 0) == 0) {
      target = origin + target;
    }
    // A browser asks for a bare origin's root.
    if (target.rfind("http://", 0) == 0 && target.find('/', 7) == std::string::npos) target += "/";
    links.push_back({target, tag.find("noreferrer") == std::string::npos});
  }
  return links;
}

bool is_murkgate_page(const std::string& url) {
  for (const char* host : {"http://murk/", "http://murk-status/"}) {
    if (url.rfind(host, 0) != 0) continue;
    const std::string path = url.substr(std::string(host).size());
    for (const char* key : {"KSK@", "SSK@", "CHK@", "MSK@"}) {
      if (path.rfind(key, 0) == 0) return false;
    }
    return true;
  }
  return url.find("/iq-blocked-url") != std::string::npos ||
         url.find("/iq-untrusted-url") != std::string::npos;
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = start_murknode(node_dir_);
    ASSERT_TRUE(node_.process);
    copy_file(build_dir() + "/README.md", gate_dir_.file("README.md"));
    write_file(gate_dir_.file("blocks"), "shop.test/ads\n");
    gate_ = start_murkgate(gate_dir_, node_.port,
                           read_file(build_dir() + "/.murkgaterc") + "blockfile blocks\n",
                           {"-w", password});
    ASSERT_TRUE(gate_.process);
  }

  std::string fetch(const std::string& url, const std::string& referer = "") {
    std::string request = "GET " + url.substr(0, url.find('#')) + " HTTP/1.0\r\n";
    if (!referer.empty()) request += "Referer: " + referer + "\r\n";
    return http_exchange(gate_.port, request + "\r\n");
  }

  TempDir node_dir_;
  TempDir gate_dir_;
  RunningNode node_;
  RunningGateway gate_;
};

TEST_F(Links, EveryLinkOnMurkgatesPagesOpensAtItsAnchor) {
  // Pages seen with blocking on, then with it off.
  std::vector<std::pair<std::string, std::string>> pages;  // url, answer
  for (const char* url : {"http://murk/", "http://murk-status/", "http://murk-status/show-proxy-args",
                          "http://murk/KSK@link-check-missing", "http://web-bug.test/x.gif",
                          "http://murk-status/help"}) {
    pages.emplace_back(url, fetch(url));
  }
  ASSERT_EQ(0u, fetch(std::string("http://murk/noblock?") + password).find("HTTP/1.0 200 OK"));
  const std::string blocked = "http://shop.test/ads/x.gif";
  pages.emplace_back(blocked, fetch(blocked));
  ASSERT_NE(std::string::npos, pages.back().second.find("iq-blocked-url")) << pages.back().second;

  std::set<std::string> checked;  // every link followed
  std::set<std::string> asked;    // and from which origin
  std::deque<std::pair<std::string, std::string>> todo(pages.begin(), pages.end());
  size_t followed = 0;
  while (!todo.empty()) {
    const auto [url, answer] = todo.front();
    todo.pop_front();
    ASSERT_FALSE(answer.empty()) << url;
    for (const link& l : links_of(answer, url)) {
      if (!is_murkgate_page(l.url)) continue;
      // A link is followed once per origin that sends its Referer.
      const std::string from = l.sends_referer ? url.substr(0, url.find('/', 7)) : "";
      if (!asked.insert(l.url + " " + from).second) continue;
      checked.insert(l.url);
      SCOPED_TRACE("on " + url + ": " + l.url);
      const std::string target = fetch(l.url, l.sends_referer ? url : "");
      EXPECT_EQ(0u, target.find("HTTP/1.0 200 OK")) << target.substr(0, 400);
      ++followed;
      const size_t hash = l.url.find('#');
      if (hash != std::string::npos) {
        const std::string id = "id=\"" + l.url.substr(hash + 1) + "\"";
        EXPECT_NE(std::string::npos, target.find(id)) << id;
      }
      if (asked.size() < 300) todo.emplace_back(l.url.substr(0, hash), target);
    }
  }
  // The status page's heading and directives, the help and status links.
  for (const char* must : {"http://murk-status/ht/en/iqb2faq.html#show",
                           "http://murk-status/ht/en/iqb2man.html#status-host",
                           "http://murk-status/help", "http://murk-status/"}) {
    EXPECT_EQ(1u, checked.count(must)) << must;
  }
  EXPECT_GT(followed, 10u);
  bool explanation = false;
  for (const std::string& url : checked) explanation |= url.find("/iq-blocked-url?") != std::string::npos;
  EXPECT_TRUE(explanation);
}

TEST_F(Links, TheHelpPageHasTheAnchorOfEveryDirective) {
  const std::string help = fetch("http://murk-status/ht/en/iqb2man.html");
  ASSERT_EQ(0u, help.find("HTTP/1.0 200 OK")) << help.substr(0, 300);
  for (const std::string& word : directive_words()) {
    EXPECT_NE(std::string::npos, help.find("id=\"" + word + "\"")) << word;
  }
}

}  // namespace
