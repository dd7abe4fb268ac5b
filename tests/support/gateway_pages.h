// Test support: the gateway's fixed answers as its unit and end-to-end tests
// expect them, byte for byte. Written out here rather than taken from the
// gateway, so a changed page fails the tests.
#ifndef MURK_TESTS_SUPPORT_GATEWAY_PAGES_H
#define MURK_TESTS_SUPPORT_GATEWAY_PAGES_H

namespace murk_test {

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

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_GATEWAY_PAGES_H
