// Test support for binaries that link the request library: the relay's
// log_stream (and, when asked, its debug bits) pointed at a temporary file
// while a CapturedLogStream is in scope, so a test reads the lines written.
// Header-only: the rest of tests/support does not link the request library.
#ifndef MURK_TESTS_SUPPORT_LOG_CAPTURE_H
#define MURK_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "request/log.h"

namespace murk_test {

class CapturedLogStream {
 public:
  // Unbuffered, as the relay's log is, so that lines of several threads
  // reach the file in the writes that made them. The debug bits are left as
  // they are.
  CapturedLogStream() : file_(std::tmpfile()), saved_stream_(log_stream) {
    if (file_ != nullptr) {
      std::setvbuf(file_, nullptr, _IONBF, 0);
      log_stream = file_;
    }
  }
  // The same with debug_flags set to debug_bits until the capture ends.
  explicit CapturedLogStream(uint32_t debug_bits) : CapturedLogStream() {
    saved_flags_ = debug_flags;
    debug_flags = debug_bits;
  }
  ~CapturedLogStream() {
    log_stream = saved_stream_;
    if (saved_flags_) debug_flags = *saved_flags_;
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedLogStream(const CapturedLogStream&) = delete;
  CapturedLogStream& operator=(const CapturedLogStream&) = delete;

  // Everything written since the capture began; later lines still land in it.
  std::string text() {
    std::string out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    std::rewind(file_);
    char piece[512];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file_)) > 0) out.append(piece, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* file_;
  FILE* saved_stream_;
  std::optional<uint32_t> saved_flags_;  // set when the bits were changed
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_LOG_CAPTURE_H
