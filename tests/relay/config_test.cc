// The configuration reader: splitting lines into directive and value, the
// directives' effect on the settings, and the unrecognised-line report.
#include "relay/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gateway/settings.h"
#include "relay/limits.h"
#include "request/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace {

TEST(SplitConfigLine, WordValueAndComments) {
  struct Case { const char* line; const char* word; const char* value; };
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

// One file exercises every kind of directive; the settings are process-wide,
// so this binary reads it once.
TEST(ReadConfigFile, AppliesDirectivesAndReportsUnknownLinesWithNumbers) {
  murk_test::TempDir dir;
  const std::string path = dir.file(".murkgaterc");
  murk_test::write_file(path,
                        "# settings\n"
                        "debug 1\n"
                        "bogus one\n"
                        "  BlockFile  rules/block.ini  # the block file\n"
                        "single-threaded no\n"
                        "wafer a=1\n"
                        "Wrong\n"
                        "wafer b=2\n"
                        "DEBUG 2\n"
                        "user-agent Agent#2\n"
                        "jarfile\n"
                        "referer first\n"
                        "referrer second\n");
  {
    murk_test::CapturedLogStream captured;
    EXPECT_EQ(-1, read_config_file(path));
    EXPECT_EQ(
        "murkgate: unrecognized directive in configuration file at line number 3:\n"
        "bogus one\n"
        "murkgate: unrecognized directive in configuration file at line number 7:\n"
        "Wrong\n",
        captured.text());
  }

  EXPECT_EQ(3u, debug_flags);
  EXPECT_EQ("rules/block.ini", block_file_path.value_or("(none)"));
  EXPECT_EQ(0, multi_threaded);
  ASSERT_EQ(2u, wafer_list.items.size());
  EXPECT_EQ("b=2", wafer_list.items[1].value_or(""));
  EXPECT_EQ("Agent", user_agent_setting.value_or("(none)"));
  EXPECT_EQ("", jar_file_path.value_or("(none)"));
  EXPECT_EQ("second", referrer_setting.value_or("(none)"));
  EXPECT_FALSE(cookie_file_path);
}

TEST(ReadConfigFile, MissingOrUnreadableFileFails) {
  murk_test::TempDir dir;
  murk_test::CapturedLogStream captured;
  EXPECT_EQ(-1, read_config_file(dir.file("absent")));
  EXPECT_EQ(-1, read_config_file(dir.path()));
  const std::string text = captured.text();
  EXPECT_NE(std::string::npos,
            text.find("murkgate: can't open configuration file '" + dir.file("absent") +
                      "': No such file or directory\n"
                      "To fix this, copy .murkgaterc to the murkgate directory\n"));
  EXPECT_NE(std::string::npos, text.find("configuration file '" + dir.path() + "': Is a directory\n"));
}

TEST(ReadConfigFile, LongLinesArriveInPiecesCountedAsLines) {
  murk_test::TempDir dir;
  const std::string path = dir.file("rc");
  // 511 characters of comment, then the rest of the same line as a new line.
  murk_test::write_file(path, "#" + std::string(510, 'x') + "stray\nfrom me\n");
  {
    murk_test::CapturedLogStream captured;
    EXPECT_EQ(-1, read_config_file(path));
    EXPECT_EQ(
        "murkgate: unrecognized directive in configuration file at line number 2:\n"
        "stray\n",
        captured.text());
  }
  EXPECT_EQ("me", from_setting.value_or("(none)"));
}

// A deadline or count that is not a plain number must not pass as 0, which
// for a deadline means none.
TEST(ReadConfigFile, DeadlineAndLimitDirectivesTakePlainNumbersOnly) {
  murk_test::TempDir dir;
  const std::string good = dir.file("good");
  murk_test::write_file(good,
                        "header-timeout 5\nserver-idle-timeout 0\nnode-connect-timeout 3\n"
                        "node-reply-timeout 7\nnode-idle-timeout 9\nmax-connections 10\n"
                        "block-retries 2\nfailure-pages\n");
  EXPECT_EQ(0, read_config_file(good));
  EXPECT_EQ(5, header_timeout_s);
  EXPECT_EQ(0, server_idle_timeout_s);
  EXPECT_EQ(3, node_connect_timeout_s);
  EXPECT_EQ(7, node_reply_timeout_s);
  EXPECT_EQ(9, node_idle_timeout_s);
  EXPECT_EQ(10, max_connections_setting);
  EXPECT_EQ(2, block_retries);
  EXPECT_EQ(1, failure_pages);

  const std::string bad = dir.file("bad");
  murk_test::write_file(bad, "header-timeout abc\nnode-idle-timeout -1\nblock-retries 101\n"
                             "max-connections\n");
  {
    murk_test::CapturedLogStream captured;
    EXPECT_EQ(-1, read_config_file(bad));
    EXPECT_EQ(
        "murkgate: bad number 'abc' for header-timeout in configuration file at line number 1\n"
        "murkgate: bad number '-1' for node-idle-timeout in configuration file at line number 2\n"
        "murkgate: bad number '101' for block-retries in configuration file at line number 3\n"
        "murkgate: bad number '' for max-connections in configuration file at line number 4\n",
        captured.text());
  }
  EXPECT_EQ(5, header_timeout_s);
  EXPECT_EQ(9, node_idle_timeout_s);
  EXPECT_EQ(2, block_retries);
  EXPECT_EQ(10, max_connections_setting);
}

TEST(ConnectionCap, AQuarterOfTheDescriptorsLeftAfterTheReserve) {
  struct Case {
    long limit;
    long reserve;
    int lower;
    int cap;
  };
  const Case cases[] = {
      {1024, 64, 0, 240}, {1024, 64, 100, 100}, {1024, 64, 500, 240},
      {120, 64, 0, 14},   {60, 64, 0, 1},       {1048576, 64, 0, 262128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(c.cap, connection_cap(c.limit, c.reserve, c.lower));
  }
}

}  // namespace
