// Feeds arbitrary bytes as what a browser sends: split into lines by the
// connection's input buffer, the first parsed as a request line, the rest
// judged as header lines and for the body they declare; what follows the
// blank line goes through that body's counter whole and byte by byte, which
// must agree on where the body ends and whether it is malformed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "request/framing.h"
#include "request/parsers.h"

namespace {

struct counted {
  size_t taken = 0;
  bool done = false;
  bool failed = false;
};

counted count(body_framing framing, std::string_view bytes, size_t piece) {
  body_counter counter(framing);
  counted result;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    const size_t taken = counter.take(part);
    if (taken > part.size()) __builtin_trap();
    result.taken += taken;
  }
  result.done = counter.done();
  result.failed = counter.failed();
  if (result.done && result.failed) __builtin_trap();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  connection_state csp;
  // In two pieces, as a browser's bytes may arrive.
  const int half = static_cast<int>(size / 2);
  iob_append(&csp, reinterpret_cast<const char*>(data), half);
  iob_append(&csp, reinterpret_cast<const char*>(data) + half, static_cast<int>(size) - half);
  std::string line;
  bool first = true;
  next_line got;
  while ((got = iob_next_line(&csp, &line)) == next_line::text) {
    if (first) {
      parse_request_line(line.c_str(), &csp.request);
      if (csp.request.request_line && !csp.request.path) __builtin_trap();
      first = false;
    }
    (void)is_malformed_request_line(line);
    text_list_append(&csp.headers, line);
  }
  if (got != next_line::blank || csp.headers.items.empty()) return 0;
  const std::optional<body_framing> framing = request_body_framing(csp.headers, 1);
  if (!framing) return 0;
  const std::string_view body = std::string_view(csp.iob.buffer).substr(csp.iob.cur);
  const counted whole = count(*framing, body, body.size() + 1);
  const counted bytewise = count(*framing, body, 1);
  if (whole.taken != bytewise.taken || whole.done != bytewise.done ||
      whole.failed != bytewise.failed) {
    __builtin_trap();
  }
  return 0;
}
