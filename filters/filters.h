// The URL filters the connection handler consults: cookie permissions per
// site, the relay's own pseudo-URLs (the status page and the two explanation
// pages), the block file and the trust file with its learning of trusted
// referrers' links. Each runs on the connection thread over the rule-file
// versions of its record, and only reads them.
#ifndef MURK_FILTERS_FILTERS_H
#define MURK_FILTERS_FILTERS_H

#include <optional>
#include <string>

#include "filters/loaders.h"

struct connection_state;
struct parsed_request;

// The cookie rule deciding for the request's site, or null when none does
// (no cookie file, no host, or no rule admits the request).
const cookie_rule* find_cookie_rule(const parsed_request* request,
                                    connection_state* csp);

// A row of the pseudo-URL table: a page is answered when the last segment of
// the request's path (before its query) begins with the first `length`
// characters of `name`, on any host. The page function returns the whole
// response. The table ends with a row whose name is null.
struct intercept_entry {
  const char* name;
  int length;
  std::string (*page)(const parsed_request* request, connection_state* csp);
};
// "show-proxy-args", "iq-blocked-url", "iq-untrusted-url", each over 14
// characters.
extern const intercept_entry intercept_table[];

// Each returns a complete response to send instead of contacting the server,
// or none when the request may go on.
std::optional<std::string> intercept_pseudo_url(const parsed_request* request,
                                                connection_state* csp);
// The 202 blocked response when the block rule deciding for the request
// blocks it (an exception line lets it through).
std::optional<std::string> blocked_url_response(const parsed_request* request,
                                                connection_state* csp);
// The 202 untrusted response when the trust rule deciding refuses the site,
// or no rule decides and the request's referrer is no trusted referrer. When
// a trusted referrer links to a site no rule names, appends a "~" line for
// the site to the trust file (one write) and lets the request go on.
std::optional<std::string> untrusted_url_response(const parsed_request* request,
                                                  connection_state* csp);

// The explanation pages the two responses link to.
std::string blocked_url_page(const parsed_request* request, connection_state* csp);
std::string untrusted_url_page(const parsed_request* request, connection_state* csp);

#endif  // MURK_FILTERS_FILTERS_H
