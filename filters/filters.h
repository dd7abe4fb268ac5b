// The URL filters the connection handler consults: cookie permissions per
// site, the relay's own pseudo-URLs, the block file and the trust file. Each
// runs on the connection thread over the rule-file versions of its record.
// Until the rule files are read, no rule decides and nothing is refused.
#ifndef MURK_FILTERS_FILTERS_H
#define MURK_FILTERS_FILTERS_H

#include <optional>
#include <string>

struct connection_state;
struct parsed_request;

// The cookie permissions of the rule deciding for a site.
struct cookie_rule {
  int may_send_cookies = 0;
  int may_accept_cookies = 0;
};

// The rule deciding for the request's site, or null when none does.
const cookie_rule* find_cookie_rule(const parsed_request* request,
                                    connection_state* csp);

// Each returns a complete response to send instead of contacting the server,
// or none when the request may go on.
std::optional<std::string> intercept_pseudo_url(const parsed_request* request,
                                                connection_state* csp);
std::optional<std::string> blocked_url_response(const parsed_request* request,
                                                connection_state* csp);
std::optional<std::string> untrusted_url_response(const parsed_request* request,
                                                  connection_state* csp);

#endif  // MURK_FILTERS_FILTERS_H
