// Test support: the gateway's fixed answers as its unit and end-to-end tests
// expect them, byte for byte. Written out here rather than taken from the
// gateway, so a changed page fails the tests.
#ifndef MURK_TESTS_SUPPORT_GATEWAY_PAGES_H
#define MURK_TESTS_SUPPORT_GATEWAY_PAGES_H

#include <string>

namespace murk_test {

// A gateway page file's text as murkgate sends it: each part between
// "<!-- leak-check -->" and "<!-- /leak-check -->" left out with its
// markers, or with leak_check only the markers left out.
inline std::string gateway_page_as_sent(std::string page, bool leak_check) {
  const std::string begin = "<!-- leak-check -->";
  const std::string end = "<!-- /leak-check -->";
  for (size_t at = page.find(begin); at != std::string::npos; at = page.find(begin, at)) {
    const size_t stop = page.find(end, at);
    if (leak_check) {
      page.erase(stop, end.size());
      page.erase(at, begin.size());
    } else {
      page.erase(at, stop + end.size() - at);
    }
  }
  return page;
}

// The whole "Page Not Found" answer: a key the node lacks, a path it
// refuses, no gateway page.
inline constexpr char not_found_page[] =
    "HTTP/1.0 404 Page Not Found\n"
    "Connection: close\n"
    "Content-Type: text/html\n"
    "\n"
    "<html><head><title>Gloamer - Page Not Found</title>\n"
    "</head><body>\n"
    "<h1>Page Not Found</h1>\n"
    "<h3>Sorry, but I was unable to find the Murkway page you requested</h3>\n"
    "</body></html>\n";

// How the pages that switch web blocking on or off begin.
inline constexpr char settings_head[] =
    "HTTP/1.0 200 OK\n"
    "Connection: close\n"
    "Content-Type: text/html\n"
    "\n"
    "<html><head><title>Gloamer Security Settings Change</title>\n"
    "</head>";

// The 403 alert for the ordinary web while blocking is on, as murkgate sends
// it without a password (blocked_alert_no_password) and with one
// (blocked_alert_with_password): only the sentence on switching differs.
#define MURK_TEST_ALERT_HEAD                                                              \
  "HTTP/1.0 403 Access Denied\n"                                                           \
  "Connection: close\n"                                                                    \
  "Content-Type: text/html\n"                                                              \
  "\n"                                                                                     \
  "<html><head><title>Gloamer Security Alert</title>\n"                                    \
  "</head><body bgcolor=\"#000000\" text=#ffa0ff link=\"#66FF66\"vlink=\"#66FF66\" "     \
  "alink=\"#66FF66\">\n"                                                                   \
  "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security Alert!</h1>\n"        \
  "<font size=3>You're seeing this page because the\n"                                    \
  "<b>Gloamer Anonymity Filter</b> is <b>on</b>\n"                                        \
  "and your browser attempted to retrieve\n"                                              \
  "a resource outside of Murkway.<br><br>\n"                                              \
  "While this is generally safe, there are certain individuals who are placing\n"         \
  "<i>web bugs</i> and other tracing mechanisms into Murkway pages, which can\n"          \
  "cause your Murkway browsing activities to be logged to a computer on\n"                \
  "the mainstream web - a total violation of your anonymity.<br><br>\n"                   \
  "Unless you know a Murkway web page and all its links to be safe, the only way to\n"    \
  "guarantee your privacy is to leave this filter <b>on</b> while you are surfing\n"      \
  "within Murkway, and only turn if <b>off</b> when you are surfing the mainstream web.<br><br>\n"
#define MURK_TEST_ALERT_TAIL                                                  \
  "<b>A Final Warning</b> - for the anonymity filter to be effective, you'll\n" \
  "need to regularly clear or at least prune your browser's cache</font>\n"    \
  "</body></html>\n"

inline constexpr char blocked_alert_no_password[] =
    MURK_TEST_ALERT_HEAD
    "This filter cannot be switched: murkgate was started without a password.\n"
    "To be able to disable or re-enable it, start murkgate with one in the\n"
    "environment variable <b>MURKGATE_PASSWORD</b> (or with <b>-w</b>)<br><br>\n"
    MURK_TEST_ALERT_TAIL;

inline constexpr char blocked_alert_with_password[] =
    MURK_TEST_ALERT_HEAD
    "To disable or re-enable this filter, visit\n"
    "<b>http://murk/noblock?password</b> or <b>http://murk/block?password</b>,\n"
    "where <b>password</b> is the password murkgate was started with<br><br>\n"
    MURK_TEST_ALERT_TAIL;

#undef MURK_TEST_ALERT_HEAD
#undef MURK_TEST_ALERT_TAIL

// Lines that tell the pages apart where a test looks for one inside an
// answer: the blocking alert, the wrong-password page.
inline constexpr char alert_text[] = "<b>Gloamer Anonymity Filter</b> is <b>on</b>";
inline constexpr char wrong_password_text[] = "using an incorrect password<br><br>";

// The policy line every gateway answer carries under the shipped
// .murkgaterc.
inline constexpr char policy_line[] =
    "Content-Security-Policy: default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob: "
    "http://*.invalid; connect-src 'self'; frame-src 'self'; worker-src 'self' blob:; "
    "form-action 'self' http://*.invalid; frame-ancestors 'self'; "
    "report-uri http://murk-status/csp-report\n";

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_GATEWAY_PAGES_H
