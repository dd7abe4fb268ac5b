// The levelled log: the level check before anything is written, the cut of
// over-long lines and whole lines under concurrent writers.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"

namespace base {
namespace {

using murk_test::CapturedStdout;

TEST(Log, WritesLinesAtOrBelowTheThreshold) {
  struct Case {
    int threshold;
    const char* shown;
  };
  const Case cases[] = {{1, "0\n1\n"}, {0, "0\n"}, {3, "0\n1\n2\n3\n"}, {-1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    set_log_verbosity(c.threshold);
    EXPECT_EQ(c.threshold, log_verbosity());
    CapturedStdout out;
    for (int level = 0; level <= 3; ++level) log_at(level, "%d", level);
    EXPECT_EQ(c.shown, out.text());
  }
  set_log_verbosity(1);
}

TEST(Log, CutsLongLinesAndNeverMixesThreads) {
  set_log_verbosity(1);
  CapturedStdout out;
  const std::string huge(70000, 'h');
  log_at(0, "%s", huge.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) log_at(1, "%d:%s", t, body.c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string text = out.text();
  ASSERT_GT(text.size(), 65536u);
  EXPECT_EQ(std::string(65535, 'h') + "\n", text.substr(0, 65536));
  size_t at = 65536;
  int lines = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    const std::string line = text.substr(at, end - at);
    ASSERT_EQ(3002u, line.size());
    EXPECT_EQ(std::string(3000, line[2]), line.substr(2));
    EXPECT_EQ(line[0] - '0', line[2] - 'a');
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(200, lines);
}

}  // namespace
}  // namespace base
