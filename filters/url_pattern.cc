// URL patterns: parsing a cleaned rule line and matching it against a
// request's port, split host and path.
#include "filters/url_pattern.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "request/parsers.h"
#include "request/ssplit.h"

// Turns rule text into a url_pattern and tests requests against it. parse_url_pattern cuts the
// text at the first "/", then at the first ":" before it, so "shop.test/a:8" has path "/a:8" and
// no port. It hands the remaining domain to split_domain, which also prepares the request's host,
// so both sides reach compare_domain lower-cased and cut into parts. url_pattern_matches then
// checks port, domain and path prefix, and the first that fails decides.
void parse_url_pattern(const char* text, url_pattern* pattern) {
  pattern->spec = text;
  std::string rest = text;
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    pattern->path = rest.substr(slash);
    pattern->path_length = static_cast<int>(pattern->path->size());
    rest.resize(slash);
  } else {
    pattern->path.reset();
    pattern->path_length = 0;
  }
  const size_t colon = rest.find(':');
  pattern->port = 0;
  if (colon != std::string::npos) {
    // Digits only: no sign, no blanks (the line has none left anyway).
    const char* digits = rest.c_str() + colon + 1;
    // Text after the ":" that does not start with a digit leaves the port at 0, which admits any
    // port.
    pattern->port = std::isdigit(static_cast<unsigned char>(*digits)) ? decimal_value(digits) : 0;
    rest.resize(colon);
  }
  pattern->domain = rest;
  url_pattern parts = split_domain(pattern->domain.c_str());
  pattern->domain_buffer = std::move(parts.domain_buffer);
  pattern->domain_parts = std::move(parts.domain_parts);
  pattern->domain_count = parts.domain_count;
}

url_pattern split_domain(const char* text) {
  url_pattern pattern;
  const size_t length = std::strlen(text);
  auto buffer = std::make_unique<char[]>(length + 1);
  for (size_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  buffer[length] = '\0';
  // ssplit stores at most max_domain_parts fields and says -1 beyond.
  std::vector<char*> fields(max_domain_parts);
  const int count = ssplit(buffer.get(), ".", fields.data(), max_domain_parts, true, true);
  if (count <= 0) return pattern;
  pattern.domain_parts.assign(fields.begin(), fields.begin() + count);
  pattern.domain_count = count;
  // Moving the unique_ptr leaves the characters where they are, so the pointers in domain_parts
  // stay valid. They must not outlive this buffer.
  pattern.domain_buffer = std::move(buffer);
  return pattern;
}

int compare_domain(const url_pattern& pattern, const url_pattern& host) {
  int i = pattern.domain_count;
  int j = host.domain_count;
  while (i > 0 && j > 0) {
    --i;
    --j;
    const char* p = pattern.domain_parts[static_cast<size_t>(i)];
    const char* h = host.domain_parts[static_cast<size_t>(j)];
    auto lower = [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    while (*p != '\0' && *h != '\0' && *p == lower(*h)) {
      ++p;
      ++h;
    }
    // A "*" ends the comparison of this part: "ad*" matches both "adserver" and "ad", and pattern
    // text after the "*" is not looked at.
    if (*p != lower(*h) && *p != '*') return 1;
  }
  return i > 0 ? 1 : 0;
}

bool url_pattern_matches(const url_pattern& pattern, const parsed_request& request,
                         const url_pattern& host) {
  if (pattern.port != 0 && pattern.port != request.port) return false;
  if (!pattern.domain.empty() && compare_domain(pattern, host) != 0) return false;
  if (pattern.path) {
    const std::string_view path =
        request.path ? std::string_view(*request.path) : std::string_view();
    // substr stops at the path's end, so a shorter or absent path compares unequal. "/img" admits
    // "/imgs/a.gif".
    if (path.substr(0, pattern.path->size()) != *pattern.path) return false;
  }
  return true;
}
