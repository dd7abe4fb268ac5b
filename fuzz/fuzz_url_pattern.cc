// Feeds arbitrary texts to the URL pattern parser and the pattern test. The
// input is a pattern, a line feed, a host, a line feed and a path. The parsed
// fields must describe the text, a pattern must admit a request for its own
// domain, port and path, and for hosts without "*" the domain comparison
// must agree with what the rules say: parts compared from the right, a
// pattern part matching an equal host part or, up to its first "*", a host
// part that begins the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filters/url_pattern.h"
#include "fuzz/rule_lookups.h"
#include "fuzz/support.h"

namespace {

bool part_matches(std::string_view pattern, std::string_view host) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == host;
  return host.substr(0, star) == pattern.substr(0, star) && host.size() >= star;
}

int expected_compare(const url_pattern& pattern, const url_pattern& host) {
  if (pattern.domain_count > host.domain_count) return 1;
  for (int k = 1; k <= pattern.domain_count; ++k) {
    if (!part_matches(pattern.domain_parts[static_cast<size_t>(pattern.domain_count - k)],
                      host.domain_parts[static_cast<size_t>(host.domain_count - k)])) {
      return 1;
    }
  }
  return 0;
}

void require_parts(const url_pattern& split, std::string_view domain) {
  fuzz::require(split.domain_count == static_cast<int>(split.domain_parts.size()));
  fuzz::require(split.domain_count <= max_domain_parts);
  fuzz::require((split.domain_count == 0) == (split.domain_buffer == nullptr));
  size_t letters = 0;
  for (const char* part : split.domain_parts) {
    const std::string_view text(part);
    fuzz::require(!text.empty() && text.find('.') == std::string_view::npos);
    for (const char c : text) fuzz::require(c < 'A' || c > 'Z');
    letters += text.size();
  }
  // The parts are the domain's bytes less its dots (when there are parts).
  if (split.domain_count > 0) {
    size_t dots = 0;
    for (const char c : domain) dots += c == '.' ? 1 : 0;
    fuzz::require(letters + dots == domain.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string all = input.substr(0, input.find('\0'));
  const size_t first = all.find('\n');
  const std::string text = all.substr(0, first);
  const size_t second = first == std::string::npos ? first : all.find('\n', first + 1);
  const std::string host_text =
      first == std::string::npos ? "" : all.substr(first + 1, second - (first + 1));
  const std::string path = second == std::string::npos ? "/" : all.substr(second + 1);

  url_pattern pattern;
  parse_url_pattern(text.c_str(), &pattern);
  fuzz::require(pattern.spec == text);
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    fuzz::require(!pattern.path && pattern.path_length == 0);
  } else {
    fuzz::require(pattern.path == text.substr(slash));
    fuzz::require(pattern.path_length == static_cast<int>(pattern.path->size()));
  }
  const std::string before_path = text.substr(0, slash);
  fuzz::require(pattern.domain == before_path.substr(0, before_path.find(':')));
  fuzz::require(pattern.port >= 0);
  require_parts(pattern, pattern.domain);

  // Its own domain, port and path.
  const parsed_request own = fuzz::make_request(
      pattern.domain, pattern.port != 0 ? pattern.port : 80, pattern.path.value_or("") + "tail");
  const url_pattern own_host = split_domain(pattern.domain.c_str());
  fuzz::require(compare_domain(pattern, own_host) == 0);
  fuzz::require(url_pattern_matches(pattern, own, own_host));

  // The input's host.
  const url_pattern host = split_domain(host_text.c_str());
  require_parts(host, host_text);
  const int compared = compare_domain(pattern, host);
  fuzz::require(compared == 0 || compared == 1);
  if (host_text.find('*') == std::string::npos) {
    fuzz::require(compared == expected_compare(pattern, host));
  }
  const parsed_request request = fuzz::make_request(host_text, 80, path);
  const bool admits = url_pattern_matches(pattern, request, host);
  const bool expected = (pattern.port == 0 || pattern.port == 80) &&
                        (pattern.domain.empty() || compared == 0) &&
                        (!pattern.path || path.starts_with(*pattern.path));
  fuzz::require(admits == expected);
  return 0;
}
