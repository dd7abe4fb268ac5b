// The framing of a whole page for a kept connection: the length put in is
// the body's, and any head whose end or length a browser could read
// otherwise is left to close its connection.
#include "gateway/send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "gateway/settings.h"
#include "tests/gateway/fake_node.h"

namespace {

using gateway_test::answer_of;

TEST(KeptAnswer, FramesByTheBodyOrRefuses) {
  struct Case {
    const char* label;
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"page", "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\nabc\n\n",
       "HTTP/1.0 404 Page Not Found\nConnection: keep-alive\nContent-Length: 5\n"
       "Content-Type: text/html\n\nabc\n\n"},
      // A body that holds a whole answer of its own stays body.
      {"answer in the body",
       "HTTP/1.0 200 OK\nConnection: close\n\nHTTP/1.0 200 OK\nContent-Length: 1\n\nx",
       "HTTP/1.0 200 OK\nConnection: keep-alive\nContent-Length: 36\n\n"
       "HTTP/1.0 200 OK\nContent-Length: 1\n\nx"},
      {"no Connection line", "HTTP/1.0 400 Invalid header received from browser\n\n",
       "HTTP/1.0 400 Invalid header received from browser\nConnection: keep-alive\n"
       "Content-Length: 0\n\n"},
      {"its own length, right",
       "HTTP/1.0 200 OK\nConnection: close\nContent-Type: image/gif\nContent-Length: 2\n\nGI",
       "HTTP/1.0 200 OK\nConnection: keep-alive\nContent-Type: image/gif\nContent-Length: 2\n\nGI"},
      {"204 takes no length", "HTTP/1.0 204 No Content\nConnection: close\n\n",
       "HTTP/1.0 204 No Content\nConnection: keep-alive\n\n"},
      {"empty body", "HTTP/1.0 200 OK\nConnection: close\n\n",
       "HTTP/1.0 200 OK\nConnection: keep-alive\nContent-Length: 0\n\n"},
      {"its own length, wrong", "HTTP/1.0 200 OK\nConnection: close\nContent-Length: 3\n\nGI",
       std::nullopt},
      {"two lengths", "HTTP/1.0 200 OK\nContent-Length: 2\ncontent-length: 2\n\nGI", std::nullopt},
      {"chunked", "HTTP/1.0 200 OK\nTransfer-Encoding: chunked\n\n0\r\n\r\n", std::nullopt},
      {"another Connection line", "HTTP/1.0 200 OK\nConnection: close\nConnection: x\n\nab",
       std::nullopt},
      {"carriage return in the head", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nab",
       std::nullopt},
      {"control byte in a line",
       std::string("HTTP/1.0 200 OK\nX-A: a\x0b"
                   "b\n\nab"),
       std::nullopt},
      {"blank before the colon", "HTTP/1.0 200 OK\nContent-Length : 9\n\nab", std::nullopt},
      {"line without colon", "HTTP/1.0 200 OK\nwhat\n\nab", std::nullopt},
      {"204 with a body", "HTTP/1.0 204 No Content\n\nab", std::nullopt},
      {"no empty line", "HTTP/1.0 200 OK\nConnection: close\n", std::nullopt},
      {"no status line", "<html>\n\n</html>", std::nullopt},
      {"status code short", "HTTP/1.0 20 OK\n\nab", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.out, kept_answer(c.in));
  }
}

// What goes on the wire: the kept form only when the connection may stay,
// and kept said only once all of it went.
TEST(SendWholeAnswer, KeepsOnlyWhenAllowedAndSent) {
  const std::string page = "HTTP/1.0 200 OK\nConnection: close\n\nhi";
  struct Case {
    bool may_keep;
    std::string answer;
    std::string wire;
    bool kept;
  };
  const Case cases[] = {
      {false, page, page, false},
      {true, page, "HTTP/1.0 200 OK\nConnection: keep-alive\nContent-Length: 2\n\nhi", true},
      {true, "HTTP/1.0 200 OK\nTransfer-Encoding: chunked\n\nhi",
       "HTTP/1.0 200 OK\nTransfer-Encoding: chunked\n\nhi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    browser_link browser;
    browser.may_keep = c.may_keep;
    browser.kept = !c.kept;
    EXPECT_EQ(c.wire, answer_of([&](int fd) {
                browser.socket = fd;
                return static_cast<int>(send_whole_answer(&browser, c.answer));
              }));
    EXPECT_EQ(c.kept, browser.kept);
  }
  // A browser gone before the answer: nothing kept.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  close(pair[1]);
  browser_link gone{pair[0], true, false};
  EXPECT_LT(send_whole_answer(&gone, page), 0);
  EXPECT_FALSE(gone.kept);
  close(pair[0]);
}

// The configured gateway-header lines go in before the length is counted,
// and a configured line that would frame the answer otherwise leaves it to
// close.
TEST(SendPage, CountsAfterTheConfiguredLines) {
  gateway_settings settings;
  settings.gateway_header_lines = {"X-Frame-Options: DENY"};
  browser_link browser;
  browser.may_keep = true;
  EXPECT_EQ(
      "HTTP/1.0 200 OK\nConnection: keep-alive\nContent-Length: 2\n"
      "X-Frame-Options: DENY\n\nhi",
      answer_of([&](int fd) {
        browser.socket = fd;
        return static_cast<int>(
            send_page(&browser, "HTTP/1.0 200 OK\nConnection: close\n\nhi", settings));
      }));
  EXPECT_TRUE(browser.kept);
  settings.gateway_header_lines = {"Transfer-Encoding: chunked"};
  answer_of([&](int fd) {
    browser.socket = fd;
    return static_cast<int>(
        send_page(&browser, "HTTP/1.0 200 OK\nConnection: close\n\nhi", settings));
  });
  EXPECT_FALSE(browser.kept);
}

}  // namespace
