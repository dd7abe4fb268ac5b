// Byte ranges on their own: the Range line read from a header block, and the
// part of a file of a given size it selects.
#include "gateway/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ParseByteRange, ReadsTheFirstRangeOfTheFirstRangeLine) {
  struct Case {
    const char* headers;
    bool requested;
    int64_t suffix;
    int64_t start;
    int64_t end;
  };
  // A suffix or end of -1 stands for "not given": "bytes=-500" sets only the suffix, "bytes=100-"
  // only the start. An end below its start is dropped rather than refused, so 200-100 reads as 200
  // to the end, and a number too long for int64_t stops at INT64_MAX instead of wrapping.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, -1, 0, -1},
      {"GET / HTTP/1.0\r\nRange: bytes=100-\r\n\r\n", true, -1, 100, -1},
      {"GET / HTTP/1.0\r\nRange: bytes=100-199\r\n\r\n", true, -1, 100, 199},
      {"GET / HTTP/1.0\r\nrange: BYTES=0-\r\n\r\n", true, -1, 0, -1},
      {"GET / HTTP/1.0\r\nRange: bytes=200-100\r\n\r\n", true, -1, 200, -1},
      {"GET / HTTP/1.0\r\nRange: bytes=-500\r\n\r\n", true, 500, 0, -1},
      {"GET / HTTP/1.0\r\nRange: bytes=5-9,20-30\r\nRange: bytes=1-2\r\n\r\n", true, -1, 5, 9},
      {"Range: bytes=7-8\n", true, -1, 7, 8},
      {"Range: bytes=7-8", true, -1, 7, 8},
      {"Range: bytes=x-8\r\n", true, -1, 0, 8},
      // No "-" on its line: not a range, whatever later lines hold.
      {"Range: bytes=5\r\nX-Other: 1\r\n\r\n", false, -1, 0, -1},
      // Only a line that begins with the name counts.
      {"GET /range: bytes=1-2 HTTP/1.0\r\nIf-Range: bytes=3-4\r\n\r\n", false, -1, 0, -1},
      {"Range: bytes=99999999999999999999999-\r\n", true, -1, INT64_MAX, -1},
      {"Range: bytes=0-99999999999999999999999\r\n", true, -1, 0, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const byte_range range = parse_byte_range(c.headers);
    EXPECT_EQ(c.requested, range.requested);
    EXPECT_EQ(c.suffix, range.suffix_length);
    EXPECT_EQ(c.start, range.start);
    EXPECT_EQ(c.end, range.end);
  }
  // A request may come without a header block; the null pointer then has to read as "no range
  // asked" and not be scanned.
  EXPECT_FALSE(parse_byte_range(nullptr).requested);
}

TEST(SelectByteRange, ServesWhatExistsAndRefusesWhatDoesNot) {
  struct Case {
    const char* headers;
    int64_t size;
    int status;
    int64_t first;
    int64_t last;
  };
  // The bounds are inclusive. A suffix counts back from the size, so 500 of 8192 starts at 8192 -
  // 500 = 7692, and one longer than the file starts at 0. An empty file has no byte to name: its
  // last is -1, which makes last - first + 1 come to 0, and both range forms tried on it get 416.
  const Case cases[] = {
      {"", 8192, 200, 0, 8191},
      {"Range: bytes=0-\r\n", 8192, 206, 0, 8191},
      {"Range: bytes=100-199\r\n", 8192, 206, 100, 199},
      {"Range: bytes=8000-9000\r\n", 8192, 206, 8000, 8191},
      {"Range: bytes=8191-\r\n", 8192, 206, 8191, 8191},
      {"Range: bytes=8192-\r\n", 8192, 416, 0, 8191},
      {"Range: bytes=-500\r\n", 8192, 206, 7692, 8191},
      {"Range: bytes=-9000\r\n", 8192, 206, 0, 8191},
      {"Range: bytes=-0\r\n", 8192, 416, 0, 8191},
      {"", 0, 200, 0, -1},
      {"Range: bytes=0-\r\n", 0, 416, 0, -1},
      {"Range: bytes=-5\r\n", 0, 416, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.headers) + " of " + std::to_string(c.size));
    const range_answer answer = select_byte_range(parse_byte_range(c.headers), c.size);
    EXPECT_EQ(c.status, answer.status);
    // For a 416 only the status is checked; the bounds in those rows are not compared.
    if (c.status != 416) {
      EXPECT_EQ(c.first, answer.first);
      EXPECT_EQ(c.last, answer.last);
    }
  }
}

}  // namespace
