// The configuration reader: splitting lines into directive and value, each
// directive's setting in the record read, the bad-line reports, and what a
// reload starts from and keeps.
#include "relay/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "relay/limits.h"
#include "request/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace {

// Checks how configuration text becomes process-wide settings, first one line at a time through
// split_config_line, then with whole files given to read_config_file. The file tests write into a
// temporary directory, point the global log_stream at a temporary stream while the reader runs,
// and compare the captured report through read_all. Settings live in globals that outlast a test,
// so a test that reads another file sees what earlier ones left.
TEST(SplitConfigLine, WordValueAndComments) {
  struct Case { const char* line; const char* word; const char* value; };
  // A # starts a comment even inside a word, so Agent#2 gives Agent. The directive is lowercased,
  // while the value keeps its case and inner spaces and loses the white space around it.
  const Case cases[] = {
      {"  BlockFile   C:\\rules\\block.ini   # comment\n", "blockfile",
       "C:\\rules\\block.ini"},
      {"user-agent Agent#2\n", "user-agent", "Agent"},
      {"add-header X-A: b  c \t\r\n", "add-header", "X-A: b  c"},
      {"debug\n", "debug", ""},
      {"# only a comment\n", "", ""},
      {"   \t \n", "", ""},
      {"\tlisten-address\t:9000", "listen-address", ":9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const config_line line = split_config_line(c.line);
    EXPECT_EQ(c.word, line.word);
    EXPECT_EQ(c.value, line.value);
  }
}

// Reads text as a .murkgaterc into a record started from the defaults;
// *log gets what the reader printed.
settings read_text(const std::string& text, int* result, std::string* log = nullptr) {
  murk_test::TempDir dir;
  const std::string path = dir.file(".murkgaterc");
  murk_test::write_file(path, text);
  settings record;
  murk_test::CapturedLogStream captured;
  *result = read_config_file(path, &record);
  if (log != nullptr) *log = captured.text();
  return record;
}

std::string shown(const std::optional<std::string>& text) { return text.value_or("(none)"); }
std::string shown(const text_list& list) {
  std::string out;
  for (const auto& item : list.items) {
    out += '[';
    out += item.value_or("(none)");
    out += ']';
  }
  return out;
}
std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += '[';
    out += line;
    out += ']';
  }
  return out;
}
std::string shown(long number) { return std::to_string(number); }

// Each directive of the table, alone in a file, and what its setting shows.
TEST(ReadConfigFile, EachDirectiveSetsItsSetting) {
  using shows = std::string (*)(const settings&);
  struct Case {
    const char* text;
    shows setting;
    const char* want;
  };
  const Case cases[] = {
      {"trustfile rules/trust\n", [](const settings& s) { return shown(s.relay.trust_file_path); },
       "rules/trust"},
      {"trust_info_url http://a\ntrust_info_url http://b\n",
       [](const settings& s) { return shown(s.relay.trust_info_list); }, "[http://a][http://b]"},
      {"debug 1\nDEBUG 2\ndebug x\n", [](const settings& s) { return shown(s.relay.debug_flags); },
       "3"},
      {"add-forwarded-header\n",
       [](const settings& s) { return shown(s.relay.add_forwarded_header); }, "1"},
      {"single-threaded no\n", [](const settings& s) { return shown(s.relay.multi_threaded); },
       "0"},
      {"suppress-vanilla-wafer\n",
       [](const settings& s) { return shown(s.relay.suppress_vanilla_wafer); }, "1"},
      {"wafer a=1\nwafer b=2\n", [](const settings& s) { return shown(s.relay.wafer_list); },
       "[a=1][b=2]"},
      {"add-header X-A: b  c \t\n",
       [](const settings& s) { return shown(s.relay.extra_header_list); }, "[X-A: b  c]"},
      {"cookiefile c\n", [](const settings& s) { return shown(s.relay.cookie_file_path); }, "c"},
      {"logfile\n", [](const settings& s) { return shown(s.relay.log_file_path); }, ""},
      {"  BlockFile  C:\\rules\\block.ini  # the block file\n",
       [](const settings& s) { return shown(s.relay.block_file_path); }, "C:\\rules\\block.ini"},
      {"listen-address :9000\n", [](const settings& s) { return shown(s.relay.listen_address); },
       ":9000"},
      {"forwardfile f\n", [](const settings& s) { return shown(s.relay.forward_file_path); }, "f"},
      {"aclfile a\n", [](const settings& s) { return shown(s.relay.acl_file_path); }, "a"},
      {"user-agent Agent#2\n", [](const settings& s) { return shown(s.relay.user_agent_setting); },
       "Agent"},
      {"referer first\nreferrer second\n",
       [](const settings& s) { return shown(s.relay.referrer_setting); }, "second"},
      {"from me\n", [](const settings& s) { return shown(s.relay.from_setting); }, "me"},
      {"hide-console\n", [](const settings& s) { return shown(s.relay.hide_console); }, "1"},
      // An empty line would end the gateway's header block early.
      {"gateway-header X-A: 1\ngateway-header\ngateway-header X-B: 2\n",
       [](const settings& s) { return shown(s.gateway.gateway_header_lines); }, "[X-A: 1][X-B: 2]"},
      {"header-timeout 5\n", [](const settings& s) { return shown(s.relay.header_timeout_s); },
       "5"},
      {"server-idle-timeout 0\n",
       [](const settings& s) { return shown(s.relay.server_idle_timeout_s); }, "0"},
      {"node-connect-timeout 3\n",
       [](const settings& s) { return shown(s.gateway.node_connect_timeout_s); }, "3"},
      {"node-reply-timeout 7\n",
       [](const settings& s) { return shown(s.gateway.node_reply_timeout_s); }, "7"},
      {"node-idle-timeout 9\n",
       [](const settings& s) { return shown(s.gateway.node_idle_timeout_s); }, "9"},
      {"max-connections 10\n",
       [](const settings& s) { return shown(s.relay.max_connections_setting); }, "10"},
      {"block-retries 100\n", [](const settings& s) { return shown(s.gateway.block_retries); },
       "100"},
      {"failure-pages\n", [](const settings& s) { return shown(s.gateway.failure_pages); }, "1"},
      {"status-host murk-status\n", [](const settings& s) { return shown(s.gateway.status_host); },
       "murk-status"},
      {"status-host a\nstatus-host\n",
       [](const settings& s) { return shown(s.gateway.status_host); }, "(none)"},
      {"referrer-guard\n", [](const settings& s) { return shown(s.gateway.referrer_guard); }, "1"},
      {"gateway-referrer-guard\n",
       [](const settings& s) { return shown(s.gateway.gateway_referrer_guard); }, "1"},
      {"leak-check\n", [](const settings& s) { return shown(s.gateway.leak_check); }, "1"},
      {"missing-documents\n",
       [](const settings& s) { return shown(s.gateway.missing_documents); }, "1"},
      {"helpful-pages\n", [](const settings& s) { return shown(s.gateway.helpful_pages); }, "1"},
      {"edition-fallback 7\n",
       [](const settings& s) { return shown(s.gateway.edition_fallback); }, "7"},
      {"relay-port 8889\n", [](const settings& s) { return shown(s.relay.relay_port); }, "8889"},
      {"listen-socket /run/m.sock\nlisten-socket\n",
       [](const settings& s) { return shown(s.relay.listen_socket_path); }, "(none)"},
      // A jar file without wafers gets the vanilla one; a wafer or the
      // suppression keeps it out.
      {"jarfile j\n", [](const settings& s) { return shown(s.relay.wafer_list); },
       "[NOTICE=TO_WHOM_IT_MAY_CONCERN_Do_not_send_me_any_copyrighted_information_"
       "other_than_the_document_that_I_am_requesting_or_any_of_its_necessary_"
       "components._In_particular_do_not_send_me_any_cookies_that_are_subject_to_"
       "a_claim_of_copyright_by_anybody._Take_notice_that_I_refuse_to_be_bound_"
       "by_any_license_condition_(copyright_or_otherwise)_applying_to_any_cookie._]"},
      {"jarfile j\nsuppress-vanilla-wafer\n",
       [](const settings& s) { return shown(s.relay.wafer_list); }, ""},
      {"# only comments\n\n   \t\n", [](const settings& s) { return shown(s.relay.wafer_list); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int result = 1;
    std::string log;
    const settings record = read_text(c.text, &result, &log);
    EXPECT_EQ(0, result);
    EXPECT_EQ("", log);
    EXPECT_EQ(c.want, c.setting(record));
  }
}

// Every bad line is reported with its number, the rest still applies, and
// the result says the record is not to be used.
TEST(ReadConfigFile, ReportsEveryBadLineWithItsNumber) {
  struct Case {
    const char* text;
    const char* log;
  };
  const Case cases[] = {
      {"debug 1\nbogus one\nwafer a=1\nWrong\n",
       "murkgate: unrecognized directive in configuration file at line number 2:\n"
       "bogus one\n"
       "murkgate: unrecognized directive in configuration file at line number 4:\n"
       "Wrong\n"},
      // A deadline or count that is not a plain number must not pass as 0,
      // which for a deadline means none.
      {"header-timeout abc\nnode-idle-timeout -1\nblock-retries 101\nmax-connections\n"
       "server-idle-timeout 1000001\nrelay-port 65536\n",
       "murkgate: bad number 'abc' for header-timeout in configuration file at line number 1\n"
       "murkgate: bad number '-1' for node-idle-timeout in configuration file at line number 2\n"
       "murkgate: bad number '101' for block-retries in configuration file at line number 3\n"
       "murkgate: bad number '' for max-connections in configuration file at line number 4\n"
       "murkgate: bad number '1000001' for server-idle-timeout in configuration file at line "
       "number 5\n"
       "murkgate: bad number '65536' for relay-port in configuration file at line number 6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int result = 0;
    std::string log;
    read_text(c.text, &result, &log);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(c.log, log);
  }
  int result = 0;
  const settings record = read_text("block-retries 2\nblock-retries x\nwafer a\n", &result);
  EXPECT_EQ(2, record.gateway.block_retries);
  EXPECT_EQ("[a]", shown(record.relay.wafer_list));
}

TEST(ReadConfigFile, MissingOrUnreadableFileFails) {
  murk_test::TempDir dir;
  murk_test::CapturedLogStream captured;
  settings record;
  EXPECT_EQ(-1, read_config_file(dir.file("absent"), &record));
  EXPECT_EQ(-1, read_config_file(dir.path(), &record));
  const std::string text = captured.text();
  EXPECT_NE(std::string::npos,
            text.find("murkgate: can't open configuration file '" + dir.file("absent") +
                      "': No such file or directory\n"
                      "To fix this, copy .murkgaterc to the murkgate directory\n"));
  EXPECT_NE(std::string::npos,
            text.find("configuration file '" + dir.path() + "': Is a directory\n"));
}

TEST(ReadConfigFile, LongLinesArriveInPiecesCountedAsLines) {
  int result = 0;
  std::string log;
  // 511 characters of comment, then the rest of the same line as a new line.
  const settings record =
      read_text("#" + std::string(510, 'x') + "stray\nfrom me\n", &result, &log);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(
      "murkgate: unrecognized directive in configuration file at line number 2:\n"
      "stray\n",
      log);
  EXPECT_EQ("me", shown(record.relay.from_setting));
}

// The status page lists every directive line, recognised or not, in the
// record read: a reload replaces the list with the new file's.
TEST(ReadConfigFile, RecordsEveryDirectiveLineForTheStatusPage) {
  int result = 0;
  const settings record = read_text("wafer <b>\nbogus x\n", &result);
  const std::string& options = record.relay.config_options;
  EXPECT_NE(std::string::npos, options.find("and the following options were set"));
  EXPECT_NE(std::string::npos, options.find("wafer</a> &lt;b&gt;<br>"));
  EXPECT_NE(std::string::npos, options.find("bogus</a> x<br>"));
  EXPECT_EQ(std::string::npos, options.find("<b>"));
}

// A reload starts from the command line's values, not the running file's,
// and gives back what may only change at start.
TEST(ReloadedSettings, StartFromTheCommandLineAndKeepStartOnlySettings) {
  settings running;
  running.gateway.gateway_page_path = "/srv/page.html";
  running.gateway.split_working_threads = 4;
  running.gateway.node_port_shown = 9481;
  running.gateway.block_retries = 3;
  running.relay.listen_address = "127.0.0.1:9000";
  running.relay.block_file_path = "block";
  running.relay.multi_threaded = 0;

  settings fresh = start_values(running);
  EXPECT_EQ("/srv/page.html", fresh.gateway.gateway_page_path);
  EXPECT_EQ(4, fresh.gateway.split_working_threads);
  EXPECT_EQ(9481, fresh.gateway.node_port_shown);
  EXPECT_EQ(0, fresh.gateway.block_retries);

  fresh.relay.listen_address = "127.0.0.1:9001";
  fresh.relay.block_file_path = "other-block";  // a new path applies
  fresh.relay.cookie_file_path = "cookie";      // a new rule file does not
  fresh.relay.multi_threaded = 0;
  fresh.gateway.block_retries = 5;
  EXPECT_EQ((std::vector<std::string>{"cookiefile", "listen-address"}),
            keep_start_only_settings(&fresh, running));
  EXPECT_EQ("127.0.0.1:9000", shown(fresh.relay.listen_address));
  EXPECT_EQ("other-block", shown(fresh.relay.block_file_path));
  EXPECT_FALSE(fresh.relay.cookie_file_path);
  EXPECT_EQ(5, fresh.gateway.block_retries);
  EXPECT_TRUE(keep_start_only_settings(&fresh, running).empty());
}

TEST(DescriptorBudget, WhatTheReserveLeavesAndAtLeastOneServedConnection) {
  struct Case {
    long limit;
    long reserve;
    long budget;
  };
  const Case cases[] = {
      {1024, 64, 960}, {120, 64, 56}, {60, 64, descriptors_per_connection}, {1048576, 64, 1048512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(c.budget, descriptor_budget(c.limit, c.reserve));
  }
}

}  // namespace
