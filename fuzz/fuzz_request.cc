// Feeds arbitrary bytes as what a browser sends: split into lines by the
// connection's input buffer, the first parsed as a request line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "request/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  connection_state csp;
  // In two pieces, as a browser's bytes may arrive.
  const int half = static_cast<int>(size / 2);
  iob_append(&csp, reinterpret_cast<const char*>(data), half);
  iob_append(&csp, reinterpret_cast<const char*>(data) + half, static_cast<int>(size) - half);
  std::string line;
  bool first = true;
  while (iob_next_line(&csp, &line) == next_line::text) {
    if (first) {
      parse_request_line(line.c_str(), &csp.request);
      if (csp.request.request_line && !csp.request.path) __builtin_trap();
      first = false;
    }
  }
  return 0;
}
