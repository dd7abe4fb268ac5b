// Lines that begin with the time: a stdio stream whose every line starts
// with the UTC time to the millisecond in ISO 8601 ("2027-01-02T21:42:39.123Z
// "), written straight to a descriptor. Every console and log-file line
// passes a stream, so stamping the stream stamps them all, whoever prints.
//
// Threads: the stream may be written from any thread, as any stdio stream;
// each piece is written whole under the stream's own lock.
#ifndef MURK_BASE_STAMPED_STREAM_H
#define MURK_BASE_STAMPED_STREAM_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace base {

// The stamp for ms milliseconds since 1970: "YYYY-MM-DDTHH:MM:SS.mmmZ ".
std::string line_stamp(int64_t ms);

// A line-buffered stream writing to fd (which it does not close) with every
// line stamped; null when the stream cannot be made.
FILE* open_stamped_stream(int fd);

// Points stdout and stderr at stamped streams on their descriptors, after
// flushing what they hold. Called once at start-up, before any thread
// prints. Returns 0, or -1 (the streams unchanged) when a stream cannot be
// made.
int stamp_standard_streams();

}  // namespace base

#endif  // MURK_BASE_STAMPED_STREAM_H
