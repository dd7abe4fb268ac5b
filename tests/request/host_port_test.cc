// The request line's host and port: IPv6 addresses in brackets in URIs and
// CONNECT lines, and the other forms as they always were.
#include "request/host_port.h"

#include <gtest/gtest.h>

#include <string>

#include "request/parsers.h"

namespace {

TEST(ParseRequestLine, HostAndPortOfEveryForm) {
  struct Case {
    const char* line;
    const char* host;  // null: none
    int port;
    const char* host_port;
  };
  const Case cases[] = {
      {"GET http://[2001:db8::1]:8080/a HTTP/1.1", "[2001:db8::1]", 8080, "[2001:db8::1]:8080"},
      {"GET http://[::1]/ HTTP/1.0", "[::1]", 80, "[::1]"},
      {"GET http://[::1]:/ HTTP/1.0", "[::1]", 80, "[::1]:"},
      {"GET https://[::ffff:127.0.0.1]:443/ HTTP/1.0", "[::ffff:127.0.0.1]", 443,
       "[::ffff:127.0.0.1]:443"},
      {"CONNECT [2001:db8::1]:443 HTTP/1.0", "[2001:db8::1]", 443, "[2001:db8::1]:443"},
      {"CONNECT [::]:443 HTTP/1.0", "[::]", 443, "[::]:443"},
      // Brackets around no IPv6 address, or other text behind them: split as
      // any other text, to a host that resolves nowhere or to none.
      {"GET http://[example.com]/ HTTP/1.0", "[example.com]", 80, "[example.com]"},
      {"GET http://[127.0.0.1]:80/ HTTP/1.0", "[127.0.0.1]", 80, "[127.0.0.1]:80"},
      {"CONNECT [::1]x:443 HTTP/1.0", nullptr, 0, "[::1]x:443"},
      {"CONNECT [::1]:44x HTTP/1.0", nullptr, 0, "[::1]:44x"},
      // Without brackets an IPv6 address is not one.
      {"CONNECT 2001:db8::1:443 HTTP/1.0", nullptr, 0, "2001:db8::1:443"},
      // The other forms, unchanged.
      {"GET http://Host.example:8080/a/b?c=d HTTP/1.1", "Host.example", 8080,
       "Host.example:8080"},
      {"CONNECT host:443 HTTP/1.0", "host", 443, "host:443"},
      {"GET http://host:/ HTTP/1.0", "host", 80, "host:"},
      {"GET http://host:x/ HTTP/1.0", "host", 0, "host:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    parsed_request request;
    parse_request_line(c.line, &request);
    if (c.host == nullptr) {
      // A CONNECT line without a host has no path either: invalid.
      EXPECT_FALSE(request.host);
      EXPECT_FALSE(request.request_line);
      continue;
    }
    ASSERT_TRUE(request.request_line);
    ASSERT_TRUE(request.host);
    EXPECT_EQ(c.host, *request.host);
    EXPECT_EQ(c.port, request.port);
    ASSERT_TRUE(request.host_port);
    EXPECT_EQ(c.host_port, *request.host_port);
  }
}

}  // namespace
