// For the rule-file targets: requests to look up in a loaded list, and the
// check that the indexed lookup finds what a walk over every rule finds.
#ifndef MURK_FUZZ_RULE_LOOKUPS_H
#define MURK_FUZZ_RULE_LOOKUPS_H

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "filters/loaders.h"
#include "filters/url_pattern.h"
#include "fuzz/support.h"
#include "request/parsers.h"

namespace fuzz {

inline parsed_request make_request(const std::string& host, int port, const std::string& path) {
  parsed_request request;
  request.request_line = "GET http://" + host + path + " HTTP/1.0";
  request.method = "GET";
  request.host = host;
  request.port = port;
  request.path = path;
  request.version = "HTTP/1.0";
  request.host_port = port == 80 ? host : host + ":" + std::to_string(port);
  return request;
}

// Fixed requests, then one aimed at each of the first rules' own pattern
// (its domain with every "*" filled, its port, its path), so that lists of
// any content get hits as well as misses.
template <typename Rule>
std::vector<parsed_request> requests_for(const std::vector<Rule>& rules) {
  std::vector<parsed_request> requests = {
      make_request("shop.test", 80, "/"),
      make_request("w3.Shop.Test", 81, "/ads/x"),
      make_request("a.b.c.d.e", 443, ""),
      make_request("10.0.0.1", 8080, "/~alice/pics/x.jpg"),
      make_request("...", 80, "/"),
  };
  const size_t aimed = std::min<size_t>(rules.size(), 12);
  for (size_t i = 0; i < aimed; ++i) {
    const url_pattern& pattern = rules[rules.size() - 1 - i].pattern;
    std::string host = pattern.domain;
    std::replace(host.begin(), host.end(), '*', 'x');
    requests.push_back(make_request(host, pattern.port != 0 ? pattern.port : 80,
                                    pattern.path.value_or("/") + "x"));
  }
  return requests;
}

// The indexed find against the rule nearest the end of the file that admits
// the request, found by testing every rule.
template <typename Rule>
void require_same_lookups(const rule_list<Rule>& list, const std::vector<parsed_request>& requests) {
  for (const parsed_request& request : requests) {
    const url_pattern host = split_domain(request.host->c_str());
    if (host.domain_count == 0) continue;
    const Rule* expected = nullptr;
    for (size_t i = list.rules.size(); i-- > 0;) {
      if (url_pattern_matches(list.rules[i].pattern, request, host)) {
        expected = &list.rules[i];
        break;
      }
    }
    require(list.find(request, host) == expected);
  }
}

// What a block, cookie or trust file line says once cleaned: the piece up to
// its first NUL, CR or LF, cut at "#", every white-space byte removed.
inline std::string cleaned_piece(const std::string& piece) {
  std::string text = piece.substr(0, piece.find_first_of(std::string("\0\r\n", 3)));
  text = text.substr(0, text.find('#'));
  std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  return text;
}

// The unquoted link target of a 202 response holds only what the URL
// encoding leaves and the fixed address around it.
inline void require_plain_link(const std::string& response) {
  const size_t start = response.find("<a href=");
  require(start != std::string::npos);
  const size_t end = response.find('>', start);
  require(end != std::string::npos);
  for (size_t i = start + 8; i < end; ++i) {
    const char c = response[i];
    require(std::isalnum(static_cast<unsigned char>(c)) != 0 ||
            std::string_view("-_.*@+%/:?").find(c) != std::string_view::npos);
  }
}

template <typename Rules>
void require_listing(const rule_file_ptr<Rules>& version) {
  require(version != nullptr && version->listing.has_value());
  require_own_markup(*version->listing, {"<h2>", "</h2>", "<pre>", "</pre>", "<br>"});
}

}  // namespace fuzz

#endif  // MURK_FUZZ_RULE_LOOKUPS_H
