// With site-origins, the gateway answers a key in the path form
// (http://murk/KSK@site//page) with a 301 to the site's own host: tests that
// ask in the path form through the shipped configuration follow it here, as
// a browser would.
#ifndef MURK_TESTS_SUPPORT_SITE_REDIRECT_H
#define MURK_TESTS_SUPPORT_SITE_REDIRECT_H

#include <string>

#include "tests/support/net.h"

namespace murk_test {

// The Location of a 301 answer; empty for any other answer.
inline std::string moved_to(const std::string& answer) {
  if (answer.rfind("HTTP/1.0 301 ", 0) != 0) return "";
  const size_t at = answer.find("\nLocation: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 11;
  return answer.substr(start, answer.find('\n', start) - start);
}

// answer, or, when it is a 301, what murkgate on port answers for its
// Location (with the same extra header lines).
inline std::string followed(int port, const std::string& answer,
                            const std::string& headers = "") {
  const std::string location = moved_to(answer);
  if (location.empty()) return answer;
  return http_exchange(port, "GET " + location + " HTTP/1.0\r\n" + headers + "\r\n");
}

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_SITE_REDIRECT_H
