// The header rules and adders over whole header blocks: what each setting
// does to Referer, User-Agent, "ua-", From, Cookie, Range, X-Forwarded-For
// and the connection lines, where the adders' lines land, the jar records and
// the trace.
#include "relay/header_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "request/log.h"
#include "request/settings.h"
#include "tests/support/process.h"

namespace {

using text = std::optional<std::string>;

// The header settings one case runs with; everything else is as an empty
// configuration leaves it.
struct Settings {
  text referrer;
  text user_agent;
  text from;
  int forwarded = 0;
  std::vector<std::string> wafers;
  std::vector<std::string> extra;
};

Settings identity(text referrer, text user_agent, text from) {
  Settings s;
  s.referrer = std::move(referrer);
  s.user_agent = std::move(user_agent);
  s.from = std::move(from);
  return s;
}

class HeaderRules : public ::testing::Test {
 protected:
  void TearDown() override { apply(Settings{}); }

  static void apply(const Settings& s) {
    auto record = std::make_shared<relay_settings>();
    record->referrer_setting = s.referrer;
    record->user_agent_setting = s.user_agent;
    record->from_setting = s.from;
    record->add_forwarded_header = s.forwarded;
    for (const std::string& w : s.wafers) text_list_append(&record->wafer_list, w);
    for (const std::string& e : s.extra) text_list_append(&record->extra_header_list, e);
    install_relay_settings(std::move(record));
  }

  // The block the browser's lines become for a site with the given cookie
  // permission; the record stays in csp_ for further checks.
  std::string client_block(const Settings& s, int may_send,
                           const std::vector<std::string>& lines) {
    apply(s);
    csp_ = std::make_unique<connection_state>();
    csp_->client_addr_text = "192.0.2.7";
    csp_->may_send_cookies = may_send;
    for (const std::string& line : lines) text_list_append(&csp_->headers, line);
    return filter_headers(client_header_rules, client_header_adders, csp_.get());
  }

  std::unique_ptr<connection_state> csp_;
};

// Lines of every kind the client rules look at, and the two they let alone.
const std::vector<std::string> identifying = {
    "GET /a HTTP/1.0", "Referer: http://r.test/p", "User-Agent: Browser/9",
    "UA-CPU: x86",     "ua-os: Plan9",             "From: me@home.test",
    "Host: h.test",    "Accept: */*"};

TEST_F(HeaderRules, IdentifyingLinesFollowTheirSettings) {
  struct Case {
    const char* name;
    Settings settings;
    int may_send;
    const char* block;
  };
  const Case cases[] = {
      {"no directives", Settings(), 1,
       "GET /a HTTP/1.0\r\nUser-Agent: Mozilla/3.01Gold (Macintosh; I; 68K)\r\n"
       "Host: h.test\r\nAccept: */*\r\n\r\n"},
      {"dot keeps each line", identity(".", ".", "."), 0,
       "GET /a HTTP/1.0\r\nReferer: http://r.test/p\r\nUser-Agent: Browser/9\r\n"
       "UA-CPU: x86\r\nua-os: Plan9\r\nFrom: me@home.test\r\nHost: h.test\r\n"
       "Accept: */*\r\n\r\n"},
      {"at, site may have cookies", identity("@", "@", "@"), 1,
       "GET /a HTTP/1.0\r\nReferer: http://r.test/p\r\nUser-Agent: Browser/9\r\n"
       "UA-CPU: x86\r\nua-os: Plan9\r\nFrom: @\r\nHost: h.test\r\nAccept: */*\r\n\r\n"},
      {"at, site may not have cookies", identity("@", "@", "@"), 0,
       "GET /a HTTP/1.0\r\nUser-Agent: Mozilla/3.01Gold (Macintosh; I; 68K)\r\n"
       "From: @\r\nHost: h.test\r\nAccept: */*\r\n\r\n"},
      {"text replaces", identity("http://mine.test/", "Agent 1", "nobody@nowhere"), 1,
       "GET /a HTTP/1.0\r\nReferer: http://mine.test/\r\nUser-Agent: Agent 1\r\n"
       "From: nobody@nowhere\r\nHost: h.test\r\nAccept: */*\r\n\r\n"},
      {"empty value counts as set", identity("", "", ""), 1,
       "GET /a HTTP/1.0\r\nReferer: \r\nUser-Agent: \r\nFrom: \r\nHost: h.test\r\n"
       "Accept: */*\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.block, client_block(c.settings, c.may_send, identifying));
    // The trust filter sees the browser's referrer whatever was sent on.
    EXPECT_EQ("Referer: http://r.test/p", csp_->referer_line.value_or("(none)"));
  }
}

TEST_F(HeaderRules, PatternsMatchInAnyCaseAndRangeOnlyWhenBare) {
  EXPECT_EQ(
      "REFERER:x\r\nuser-agent:y\r\nRange: bytes=500-\r\nrange:bytes=1-\r\n"
      "Ranges: x\r\nReferrer: kept\r\n\r\n",
      client_block(identity(".", ".", std::nullopt), 0,
                   {"REFERER:x", "user-agent:y", "Range: bytes=500-", "range:bytes=1-",
                    "Range:", "RANGE:", "Ranges: x", "Referrer: kept"}));
}

TEST_F(HeaderRules, CookiesComeBackInOneLineWithTheWafers) {
  struct Case {
    const char* name;
    std::vector<std::string> wafers;
    int may_send;
    std::vector<std::string> lines;
    const char* block;
  };
  const Case cases[] = {
      {"sent, one wafer", {"w=1 2"}, 1, {"Cookie: a=1", "Host: h", "cookie: b=2"},
       "Host: h\r\nCookie: a=1; b=2; w=1+2\r\n\r\n"},
      {"not sent, wafer still goes", {"w=1"}, 0, {"Cookie: a=1", "Host: h"},
       "Host: h\r\nCookie: w=1\r\n\r\n"},
      {"not sent, no wafer", {}, 0, {"Cookie: a=1"}, "\r\n"},
      {"wafers encoded, in order", {"x=1, y=2; z", "v=2"}, 1, {},
       "Cookie: x=1%2C+y=2%3B+z; v=2\r\n\r\n"},
      // Nothing after the colon: an empty cookie, and nothing read past it.
      {"bare lines add nothing", {}, 1, {"Cookie:", "Cookie: ", "Cookie:\t"}, "\r\n"},
      {"no blank after the colon", {}, 1, {"Cookie:a=1", "Cookie:  b=2"},
       "Cookie: a=1; b=2\r\n\r\n"},
      {"bare line beside real ones", {""}, 1, {"Cookie:", "Cookie: a=1", "COOKIE: b"},
       "Cookie: a=1; b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.wafers = c.wafers;
    EXPECT_EQ(c.block, client_block(s, c.may_send, c.lines));
  }
}

TEST_F(HeaderRules, ForwardedForAndExtraLinesFollowTheCookieLine) {
  struct Case {
    const char* name;
    int forwarded;
    std::vector<std::string> lines;
    const char* block;
  };
  const Case cases[] = {
      {"on, browser sent one", 1, {"X-Forwarded-For: 10.0.0.1", "Host: h"},
       "Host: h\r\nCookie: w=1\r\nX-Forwarded-For: 10.0.0.1, 192.0.2.7\r\nX-A: 1\r\n"
       "X-B: 2\r\n\r\n"},
      {"on, none sent", 1, {"Host: h"},
       "Host: h\r\nCookie: w=1\r\nX-Forwarded-For: 192.0.2.7\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"off", 0, {"x-forwarded-for: 10.0.0.1", "Host: h"},
       "Host: h\r\nCookie: w=1\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.forwarded = c.forwarded;
    s.wafers = {"w=1"};
    s.extra = {"X-A: 1", "X-B: 2"};
    EXPECT_EQ(c.block, client_block(s, 0, c.lines));
  }
}

TEST_F(HeaderRules, ConnectionLinesGoAndOriginIsKeptAside) {
  EXPECT_EQ("Host: h\r\nOrigin: http://o.test\r\nKeep-Alive: 300\r\n\r\n",
            client_block(Settings(), 0,
                         {"Proxy-Connection: keep-alive", "Host: h", "Connection: keep-alive",
                          "Origin: http://o.test", "Keep-Alive: 300", "CONNECTION: Upgrade"}));
  EXPECT_EQ("Origin: http://o.test", csp_->origin_line.value_or("(none)"));
}

TEST_F(HeaderRules, SetCookieIsRecordedInTheJarThenKeptOnlyWhenAccepted) {
  murk_test::TempDir dir;
  const std::string jar = dir.file("jar");
  jar_file = std::fopen(jar.c_str(), "a");
  ASSERT_NE(nullptr, jar_file);
  std::setvbuf(jar_file, nullptr, _IONBF, 0);
  const std::vector<std::string> response = {
      "HTTP/1.1 200 OK", "Set-Cookie: id=1; path=/", "Connection: keep-alive",
      "SET-COOKIE:x", "Set-Cookie:", "Content-Length: 0"};
  for (const int accept : {1, 0}) {
    SCOPED_TRACE(accept);
    connection_state csp;
    parse_request_line("GET http://shop.test:81/ HTTP/1.0", &csp.request);
    csp.may_accept_cookies = accept;
    for (const std::string& line : response) text_list_append(&csp.headers, line);
    EXPECT_EQ(accept != 0 ? "HTTP/1.1 200 OK\r\nSet-Cookie: id=1; path=/\r\nSET-COOKIE:x\r\n"
                            "Set-Cookie:\r\nContent-Length: 0\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
              filter_headers(server_header_rules, no_header_adders, &csp));
  }
  std::fclose(jar_file);
  jar_file = nullptr;
  const std::string records = "shop.test\tid=1; path=/\nshop.test\tx\nshop.test\t\n";
  EXPECT_EQ(records + records, murk_test::read_file(jar));

  // Without a jar nothing is written anywhere, and the rule still decides.
  connection_state csp;
  text_list_append(&csp.headers, "Set-Cookie: a=1");
  EXPECT_EQ("\r\n", filter_headers(server_header_rules, no_header_adders, &csp));
}

TEST_F(HeaderRules, TraceNamesWhatBecameOfEachLine) {
  murk_test::TempDir dir;
  const std::string log = dir.file("log");
  FILE* file = std::fopen(log.c_str(), "w");
  ASSERT_NE(nullptr, file);
  std::setvbuf(file, nullptr, _IONBF, 0);
  FILE* const saved_stream = log_stream;
  log_stream = file;
  debug_flags = debug_header_rules;
  Settings s;
  s.referrer = "http://mine.test/";
  s.wafers = {"w=1"};
  s.extra = {"X-A: 1"};
  client_block(s, 1,
               {"From: me", "Referer: x", "User-Agent: b", "Range:", "Cookie: c=1",
                "X-Forwarded-For: 1.2.3.4", "Host: h"});
  debug_flags = 0;
  log_stream = saved_stream;
  std::fclose(file);
  EXPECT_EQ(
      "scan: From: me crunch!\n"
      "scan: Referer: x modified\n"
      "scan: User-Agent: b default\n"
      "scan: Range: default\n"
      "scan: Cookie: c=1\n"
      "scan: X-Forwarded-For: 1.2.3.4\n"
      "scan: Host: h\n"
      "addh: Cookie: c=1; w=1\r\n"
      "addh: X-A: 1\r\n",
      murk_test::read_file(log));
}

}  // namespace
