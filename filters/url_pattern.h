// The URL pattern every block, cookie, trust and forward rule begins with:
// parsing a cleaned rule line into domain parts, port and path prefix, and
// the test whether a pattern admits a request.
//
// Threads: a parsed pattern is only read once its rule file is loaded, so
// any number of connection threads may test it at once.
#ifndef MURK_FILTERS_URL_PATTERN_H
#define MURK_FILTERS_URL_PATTERN_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct parsed_request;

// A domain split at its dots holds at most this many parts; a longer one
// counts as having none.
constexpr int max_domain_parts = 512;

struct url_pattern {
  std::string spec;    // the cleaned pattern text
  std::string domain;  // before the first ":" of the part before the first "/"
  // Lower-cased copy of domain, cut at its dots; null when it has no parts.
  std::unique_ptr<char[]> domain_buffer;
  std::vector<const char*> domain_parts;  // into domain_buffer, left to right
  int domain_count = 0;
  std::optional<std::string> path;  // from the first "/" on; none without "/"
  int path_length = 0;
  int port = 0;  // 0: any port
};

// Fills pattern from a cleaned rule text ('ads.shop.test:81/img' gives domain
// 'ads.shop.test', port 81, path '/img'). The port is read as far as digits
// go after the ":" (0 when there are none).
void parse_url_pattern(const char* text, url_pattern* pattern);

// A pattern whose domain_buffer, domain_parts and domain_count describe text
// (lower-cased, split at ".", empty parts dropped); every other field empty.
// No parts for an empty text, dots only, or more than max_domain_parts.
url_pattern split_domain(const char* text);

// 0 when the pattern's domain parts match the host's, compared from the
// right: a pattern with fewer parts matches every host ending in them, and
// in a part the first "*" matches the rest of the host's part. 1 otherwise.
int compare_domain(const url_pattern& pattern, const url_pattern& host);

// True when pattern's port (0: any), domain (empty: any) and path prefix
// (none: any; compared with case) all admit request, whose host split_domain
// made into host.
bool url_pattern_matches(const url_pattern& pattern, const parsed_request& request,
                         const url_pattern& host);

#endif  // MURK_FILTERS_URL_PATTERN_H
