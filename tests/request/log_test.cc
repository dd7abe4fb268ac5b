// The relay's error lines: the text of an error number, and a failure line
// written whole.
#include "request/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

TEST(ErrorText, UnknownNumbersGetTheirNumber) {
  EXPECT_EQ("(errno = 123456)", error_text(123456));
  EXPECT_EQ("Connection refused", error_text(ECONNREFUSED));
}

TEST(LogFailure, MessageAndErrorTextInOneLineKeepingErrno) {
  murk_test::CapturedLogStream captured;
  errno = ECONNREFUSED;
  log_failure("%s: connect to: %s failed: ", program_name, "example.org:80");
  EXPECT_EQ(ECONNREFUSED, errno);
  // Longer than any stack buffer a message might first be tried in.
  const std::string host(3000, 'h');
  errno = 123456;
  log_failure("%s: write to: %s failed: ", program_name, host.c_str());
  EXPECT_EQ("murkgate: connect to: example.org:80 failed: Connection refused\n"
            "murkgate: write to: " + host + " failed: (errno = 123456)\n",
            captured.text());
}

// Failure lines of several connection threads at once: every line arrives
// whole, none cut by another thread's output.
TEST(LogFailure, LinesOfConcurrentThreadsStayWhole) {
  murk_test::CapturedLogStream captured;
  constexpr int threads = 4;
  constexpr int lines_each = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < lines_each; ++i) {
        errno = EPIPE;
        log_failure("%s: write to: host%d failed: ", program_name, t);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string text = captured.text();
  int whole = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const bool ok = line.rfind("murkgate: write to: host", 0) == 0 &&
                    line.substr(25) == " failed: Broken pipe";
    EXPECT_TRUE(ok) << line;
    if (!ok) break;
    ++whole;
  }
  EXPECT_EQ(threads * lines_each, whole);
}

}  // namespace
