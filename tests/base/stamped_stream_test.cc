// Stamped streams: the stamp's form, and a stamp at the start of every line
// however the writes cut the lines, with none inside a line.
#include "base/stamped_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

TEST(LineStamp, IsTheUtcTimeToTheMillisecond) {
  EXPECT_EQ("1970-01-01T00:00:00.000Z ", base::line_stamp(0));
  EXPECT_EQ("2027-01-02T21:42:39.007Z ", base::line_stamp(1798926159007));
}

TEST(StampedStream, EveryLineBeginsWithAStampWhateverTheWrites) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  FILE* stream = base::open_stamped_stream(pipe_fds[1]);
  ASSERT_NE(nullptr, stream);
  std::fputs("one\ntw", stream);
  std::fflush(stream);
  std::fputs("o\n\nthree", stream);
  std::fprintf(stream, " %d\n", 3);
  std::fclose(stream);
  close(pipe_fds[1]);
  std::string out;
  char piece[256];
  for (ssize_t n; (n = read(pipe_fds[0], piece, sizeof piece)) > 0;) out.append(piece, n);
  close(pipe_fds[0]);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  EXPECT_EQ("S one\nS two\nS \nS three 3\n", std::regex_replace(out, stamp, "S ")) << out;
}

}  // namespace
