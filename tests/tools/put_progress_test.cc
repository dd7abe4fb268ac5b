// The line of murkput's progress bar: the share as a bar, bytes in one unit
// chosen by the total, the rate so far and the time left at that rate.
#include "tools/put_progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressLine, ShowsBytesRateAndTimeLeft) {
  struct Case {
    uint64_t done;
    uint64_t total;
    double elapsed_s;
    bool finished;
    const char* line;
  };
  const Case cases[] = {
      {0, 1000, 0, false, "murkput: [------------------------] 0 of 1000 B, 0 B/s, --:-- left"},
      {512 << 10, 1 << 20, 2, false,
       "murkput: [############------------] 0.5 of 1.0 MiB, 256.0 KiB/s, 0:02 left"},
      {1 << 20, 3ull << 30, 1, false,
       "murkput: [------------------------] 0.0 of 3.0 GiB, 1.0 MiB/s, 51:11 left"},
      {100 << 10, 3ull << 30, 1, false,
       "murkput: [------------------------] 0.0 of 3.0 GiB, 100.0 KiB/s, 8:44:16 left"},
      {1 << 30, 3ull << 30, 100, false,
       "murkput: [########----------------] 1.0 of 3.0 GiB, 10.2 MiB/s, 3:20 left"},
      // More than the total (a file that grew) shows as the total.
      {5000, 4096, 4, true, "murkput: [########################] 4.0 of 4.0 KiB, 1.0 KiB/s, took 0:04"},
      {0, 0, 0, true, "murkput: [########################] 0 of 0 B, 0 B/s, took 0:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, murkput::progress_line(c.done, c.total, c.elapsed_s, c.finished));
  }
}

}  // namespace
