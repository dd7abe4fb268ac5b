// Byte ranges of the gateway's split-file answers: the browser's first
// "Range: bytes=" range as written, and what part of a file of a given size
// it asks for. Pure functions of their arguments; any thread.
#ifndef MURK_GATEWAY_RANGES_H
#define MURK_GATEWAY_RANGES_H

#include <cstdint>

// The browser's "Range: bytes=" line, as written.
struct byte_range {
  bool requested = false;     // a Range line with a "-" was found
  int64_t suffix_length = -1;  // "bytes=-N": N (the last N bytes); else -1
  int64_t start = 0;
  int64_t end = -1;  // -1: up to the last byte
};

// Reads the first line of header_text (or none) that begins with
// "Range: bytes=" (any letter case) and its first range. "bytes=S-" gives S
// to -1, "bytes=S-E" S to E (an E below S gives -1), "bytes=-N" the suffix N.
// Numbers are their leading decimal digits, capped at INT64_MAX.
byte_range parse_byte_range(const char* header_text);

// What to answer for a split file of size bytes.
struct range_answer {
  int status = 200;   // 200 whole file, 206 a part, 416 nothing to serve
  int64_t first = 0;  // first byte sent
  int64_t last = -1;  // last byte sent (size - 1 for the whole file)
};

// No range: 200 with 0 to size - 1. A range starting at or past the end, or
// a suffix of 0 bytes: 416. Otherwise 206, with an end past the last byte
// cut to it and a suffix longer than the file taken as the whole file.
range_answer select_byte_range(const byte_range& range, int64_t size);

#endif  // MURK_GATEWAY_RANGES_H
