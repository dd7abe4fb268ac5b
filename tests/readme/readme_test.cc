// The README's option table against murkgate's own usage text: every option
// the program lists has a row, and every row names an option the program
// lists, so neither can drift from the other unnoticed.
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using namespace murk_test;

// The options of the usage text: "[-x ...]" groups of its first line and the
// "-x" that begins a later line.
std::set<std::string> usage_options(const std::string& usage) {
  std::set<std::string> options;
  std::istringstream lines(usage);
  std::string line;
  const std::regex bracketed(R"(\[(-[a-zA-Z]+))");
  const std::regex leading(R"(^(-[a-zA-Z]+)[ :])");
  bool first = true;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (first) {
      for (auto it = std::sregex_iterator(line.begin(), line.end(), bracketed);
           it != std::sregex_iterator(); ++it) {
        options.insert((*it)[1]);
      }
      first = false;
    } else if (std::regex_search(line, m, leading)) {
      options.insert(m[1]);
    }
  }
  return options;
}

// The options of the README's table under "## Command line": rows that
// begin with "| `-x".
std::set<std::string> readme_options(const std::string& readme) {
  std::set<std::string> options;
  const size_t from = readme.find("\n## Command line\n");
  if (from == std::string::npos) return options;
  const size_t to = readme.find("\n## ", from + 1);
  std::istringstream lines(readme.substr(from, to - from));
  std::string line;
  const std::regex row(R"(^\| `(-[a-zA-Z]+)[ `])");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) options.insert(m[1]);
  }
  return options;
}

std::string joined(const std::set<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += w + " ";
  return text;
}

TEST(Readme, ListsExactlyTheOptionsOfTheUsageText) {
  auto murkgate = Process::start({build_dir() + "/murkgate", "-h"});
  ASSERT_TRUE(murkgate);
  ASSERT_EQ(0, murkgate->wait(10s)) << murkgate->describe();
  const std::set<std::string> usage = usage_options(murkgate->output());
  ASSERT_GE(usage.size(), 10u) << murkgate->output();

  const std::set<std::string> readme = readme_options(read_file(source_dir() + "/README.md"));
  EXPECT_EQ(joined(usage), joined(readme))
      << "the usage text lists " << joined(usage) << "; the README's table lists "
      << joined(readme);
}

}  // namespace
