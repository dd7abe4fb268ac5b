// log-timestamps: every line murkgate writes to its console (standard output
// and error, the node handshake's lines included) and to its log file begins
// with the UTC time to the millisecond; without the directive no line does.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using namespace murk_test;

const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .)");

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogTime, EveryConsoleAndLogFileLineBeginsWithTheTime) {
  TempDir node_dir;
  const RunningNode node = start_murknode(node_dir);
  ASSERT_TRUE(node.process);
  TempDir stamped_dir;
  const RunningGateway with =
      start_murkgate(stamped_dir, node.port, "log-timestamps\ndebug 2\nlogfile gate.log\n");
  ASSERT_TRUE(with.process);
  TempDir plain_dir;
  const RunningGateway without = start_murkgate(plain_dir, node.port, "");
  ASSERT_TRUE(without.process);

  for (const RunningGateway* gate : {&with, &without}) {
    http_exchange(gate->port, "GET http://murk/KSK@log-time-missing HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(gate->process->wait_for_output("404: KSK@log-time-missing", 10s))
        << gate->process->describe();
  }
  const std::string console = with.process->output() + with.process->errors();
  ASSERT_NE(std::string::npos, console.find("secret handshake accepted")) << console;
  for (const std::string& line : lines_of(console)) {
    EXPECT_TRUE(std::regex_search(line, stamped)) << line;
  }
  // The relay's connection events went to the log file; a line written in
  // two pieces has one stamp.
  const std::string log = read_file(stamped_dir.file("gate.log"));
  ASSERT_NE(std::string::npos, log.find(" murkgate: accept connection ... OK\n")) << log;
  for (const std::string& line : lines_of(log)) {
    EXPECT_TRUE(std::regex_search(line, stamped)) << line;
  }

  const std::string plain = without.process->output() + without.process->errors();
  ASSERT_FALSE(lines_of(plain).empty());
  for (const std::string& line : lines_of(plain)) {
    EXPECT_FALSE(std::regex_search(line, stamped)) << line;
  }
}

}  // namespace
