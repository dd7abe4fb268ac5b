// Byte ranges: finds the browser's Range line in the header block and reads
// its first range, then fits it to the file. The answer's heads are the
// handler's (serve.cc); the bytes are cut by the split-file fetch.
#include "gateway/ranges.h"

#include <cctype>
#include <string>
#include <string_view>

namespace {

int64_t leading_number(std::string_view text) {
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

byte_range parse_byte_range(const char* header_text) {
  byte_range range;
  if (header_text == nullptr) return range;
  std::string lower(header_text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Only a line that begins with the name counts: the request line and
  // other headers ("If-Range: bytes=...", a path) may carry the same text.
  constexpr std::string_view name = "range: bytes=";
  size_t at = 0;
  for (;;) {
    at = lower.find(name, at);
    if (at == std::string::npos) return range;
    if (at == 0 || lower[at - 1] == '\n') break;
    ++at;
  }
  const size_t spec_start = at + name.size();
  size_t line_end = lower.find('\n', spec_start);
  if (line_end == std::string::npos) line_end = lower.size();
  if (line_end > spec_start && lower[line_end - 1] == '\r') --line_end;
  const std::string_view spec(lower.data() + spec_start, line_end - spec_start);

  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return range;
  range.requested = true;
  const std::string_view start_text = spec.substr(0, dash);
  const std::string_view end_text = spec.substr(dash + 1);
  const bool end_has_digits = !end_text.empty() && end_text[0] >= '0' && end_text[0] <= '9';
  if (start_text.empty() && end_has_digits) {
    range.suffix_length = leading_number(end_text);
    return range;
  }
  range.start = leading_number(start_text);
  if (!end_text.empty()) {
    range.end = leading_number(end_text);
    if (range.end < range.start) range.end = -1;
  }
  return range;
}

range_answer select_byte_range(const byte_range& range, int64_t size) {
  range_answer answer;
  answer.last = size - 1;
  if (!range.requested) return answer;
  if (range.suffix_length >= 0) {
    if (range.suffix_length == 0 || size <= 0) {
      answer.status = 416;
      return answer;
    }
    answer.status = 206;
    answer.first = range.suffix_length >= size ? 0 : size - range.suffix_length;
    return answer;
  }
  if (range.start >= size) {
    answer.status = 416;
    return answer;
  }
  answer.status = 206;
  answer.first = range.start;
  if (range.end >= 0 && range.end < size) answer.last = range.end;
  return answer;
}
