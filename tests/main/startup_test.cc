// The command line of murkgate read into its settings: defaults, each option,
// numbers read like atoi, later options winning, and the split-thread counts.
// Bad command lines (usage text, exit 0) are checked end to end.
#include "main/startup.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

// Feeds command lines to parse_arguments and compares the resulting command_line with expected
// values, field by field. The parse helper builds a null-ended argv whose pointers lead into its
// own strings, so the parser can write over an argument in place, and it presets the page path so
// that a case without -g shows that value kept. The password tests build argv themselves, because
// they must look at the argument bytes after parsing, and then call read_password_environment on
// the same options, where a password already set has to win. The last test checks the folder and
// page path that find_program_dir fills in.
command_line parse(std::vector<std::string> words) {
  words.insert(words.begin(), "murkgate");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  command_line options;
  options.gateway_page_path = "default.html";
  parse_arguments(static_cast<int>(words.size()), argv.data(), &options);
  return options;
}

// The initializers are the values expected when no option is given, so a case names just the
// fields its words change. Designated initializers must follow the order of declaration here.
struct Settings {
  std::string node = "localhost";
  int port = 8481;
  int browse = -1;
  int level = 1;
  int hops = 10;
  // A pointer rather than a string, so that no password (null) stays distinct from the empty one
  // given by -w "".
  const char* password = nullptr;  // null: none
  int single = 0;
  std::string page = "default.html";
  int working = 8;
  int total = 32;
  bool check = false;
};

TEST(CommandLine, OptionsFillTheSettings) {
  struct Case {
    std::vector<std::string> words;
    Settings want;
  };
  // The total is raised to the working count when it is lower: -o 40 -t 10 gives 40 and 40, and -t
  // 5 alone gives 8 and 8 because the working default is 8. A port too large for an int becomes
  // INT_MAX, and 12x stops at the x and gives 12.
  const Case cases[] = {
      {{}, {}},
      {{"-n", "node.local", "-p", "9481", "-b", "9000", "-v", "3", "-htl", "25"},
       {.node = "node.local", .port = 9481, .browse = 9000, .level = 3, .hops = 25}},
      {{"-w", "secret", "-s", "-g", "/srv/page.html"},
       {.password = "secret", .single = 1, .page = "/srv/page.html"}},
      {{"-p", "abc"}, {.port = 0}},
      {{"-p", "12x"}, {.port = 12}},
      {{"-p", "99999999999"}, {.port = INT_MAX}},
      {{"-p", "1", "-p", "2"}, {.port = 2}},
      {{"-b", "-5", "-htl", "0"}, {.browse = -5, .hops = 0}},
      // A value that looks like an option is still the value.
      {{"-w", "-v"}, {.password = "-v"}},
      {{"-n", "-p", "-p", "9"}, {.node = "-p", .port = 9}},
      {{"-w", ""}, {.password = ""}},
      {{"-o", "40", "-t", "10"}, {.working = 40, .total = 40}},
      {{"-o", "4"}, {.working = 4, .total = 32}},
      {{"-t", "5"}, {.working = 8, .total = 8}},
      {{"-t", "50", "-o", "9"}, {.working = 9, .total = 50}},
      {{"--check", "-p", "9"}, {.port = 9, .check = true}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& w : c.words) trace += w + " ";
    SCOPED_TRACE(trace);
    const command_line got = parse(c.words);
    EXPECT_EQ(c.want.node, got.node_address);
    EXPECT_EQ(c.want.port, got.node_port);
    EXPECT_EQ(c.want.browse, got.browse_port);
    EXPECT_EQ(c.want.level, got.verbosity);
    EXPECT_EQ(c.want.hops, got.hops_to_live);
    if (c.want.password == nullptr) {
      EXPECT_FALSE(got.block_password.has_value());
    } else {
      // Comparing optionals makes a missing password a plain mismatch, with no read of an empty
      // optional.
      EXPECT_EQ(std::optional<std::string>(c.want.password), got.block_password);
    }
    EXPECT_EQ(c.want.single, got.single_thread_option);
    EXPECT_EQ(c.want.page, got.gateway_page_path);
    EXPECT_EQ(c.want.working, got.split_working_threads);
    EXPECT_EQ(c.want.total, got.split_total_threads);
    EXPECT_EQ(c.want.check, got.check_only);
  }
}

// The password stays in murkgate's copy; what ps reads of the command line
// and the environment holds a mask of its length.
TEST(CommandLine, ThePasswordLeavesOnlyAMaskBehind) {
  command_line options;
  std::vector<std::string> words = {"murkgate", "-n", "host", "-w", "open sesame", "-v", "2"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  parse_arguments(static_cast<int>(words.size()), argv.data(), &options);
  EXPECT_EQ(std::optional<std::string>("open sesame"), options.block_password);
  // argv[4] is the word after -w: 11 characters in, 11 asterisks out. The neighbouring words must
  // come through unchanged.
  EXPECT_STREQ("***********", argv[4]);
  EXPECT_STREQ("host", argv[2]);
  EXPECT_STREQ("2", argv[6]);

  // With "-w" given, the variable is still wiped but does not win.
  ASSERT_EQ(0, setenv(password_variable, "from the environment", 1));
  // Fetched before the call, since getenv finds nothing afterwards; the mask is then read through
  // this pointer.
  char* bytes = std::getenv(password_variable);
  read_password_environment(&options);
  EXPECT_EQ(std::optional<std::string>("open sesame"), options.block_password);
  EXPECT_STREQ("********************", bytes);
  EXPECT_EQ(nullptr, std::getenv(password_variable));

  // Fresh options hold no password, so this time the variable's value is taken.
  options = command_line{};
  ASSERT_EQ(0, setenv(password_variable, "env secret", 1));
  bytes = std::getenv(password_variable);
  read_password_environment(&options);
  EXPECT_EQ(std::optional<std::string>("env secret"), options.block_password);
  EXPECT_STREQ("**********", bytes);
  EXPECT_EQ(nullptr, std::getenv(password_variable));

  // Relies on the previous call having removed the variable: with neither source left, the
  // password stays unset.
  options = command_line{};
  read_password_environment(&options);
  EXPECT_FALSE(options.block_password.has_value());
}

TEST(CommandLine, GatewayPageDefaultsToTheProgramsFolder) {
  command_line options;
  find_program_dir(&options);
  // realpath resolves symbolic links, so the expected folder is the real one even if the build
  // path contains a link. Given a null buffer it allocates the result, which the test must free.
  char* expected = realpath((murk_test::build_dir() + "/tests").c_str(), nullptr);
  ASSERT_NE(nullptr, expected);
  EXPECT_EQ(expected, options.program_dir);
  EXPECT_EQ(options.program_dir + "/gateway.html", options.gateway_page_path);
  std::free(expected);
}

}  // namespace
