// URL filters. No rule file is read yet, so none of them has a rule that
// decides: no cookie permissions, no intercepted, blocked or untrusted URL.
#include "filters/filters.h"

const cookie_rule* find_cookie_rule(const parsed_request*, connection_state*) {
  return nullptr;
}

std::optional<std::string> intercept_pseudo_url(const parsed_request*,
                                                connection_state*) {
  return std::nullopt;
}

std::optional<std::string> blocked_url_response(const parsed_request*,
                                                connection_state*) {
  return std::nullopt;
}

std::optional<std::string> untrusted_url_response(const parsed_request*,
                                                  connection_state*) {
  return std::nullopt;
}
