// The leak check's server side: a page opens a check with its token and STUN
// port, a probe in origin form counts as a bypass and one in absolute form
// as proxied, a datagram at the check's port counts as a WebRTC leak, a
// result closes its check and is kept for the status host; without the
// directive "leak-check" is a key.
#include "gateway/leak_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "nodelib/mwp.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/settings_change.h"

namespace {

using gateway_test::answer_of;

// The text of page between before and the next quote.
std::string between(const std::string& page, const std::string& before, char end) {
  const size_t at = page.find(before);
  if (at == std::string::npos) return "";
  const size_t from = at + before.size();
  return page.substr(from, page.find(end, from) - from);
}

std::string serve(const std::string& path, bool absolute_form) {
  return answer_of([&](int fd) {
    browser_link browser{fd};
    leak_check_serve(path, absolute_form, 8123, &browser);
    return 0;
  });
}

void send_datagram(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, "stun", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

TEST(LeakCheck, AProbeAndADatagramShowInTheResult) {
  struct Case {
    bool absolute_probe;
    bool datagram;
    const char* json;
    const char* kept_browser;
  };
  const Case cases[] = {
      {true, false, "{\"stun\":false,\"bypass\":false,\"proxied\":true,\"webrtc\":true}\n", "A/1"},
      {false, true, "{\"stun\":true,\"bypass\":true,\"proxied\":false,\"webrtc\":true}\n", "B/2 (x; y)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept_browser);
    const std::string page = serve("leak-check", true);
    ASSERT_EQ(0u, page.find("HTTP/1.0 200 OK\n")) << page;
    EXPECT_NE(std::string::npos, page.find("img-src http://127.0.0.1:8123;")) << page;
    EXPECT_EQ(std::string::npos, page.find("default-src 'self'")) << "no gateway-header lines";
    const std::string token = between(page, "var token = '", '\'');
    ASSERT_EQ(32u, token.size()) << page;
    EXPECT_NE(std::string::npos, page.find("'http://127.0.0.1:8123/leak-check/probe/' + token"));
    const int stun_port = std::stoi(between(page, "stun:127.0.0.1:", '\''));

    EXPECT_EQ(0u, serve("leak-check/probe/" + token, c.absolute_probe).find(
                      "HTTP/1.0 200 OK\nConnection: close\nContent-Type: image/gif\n"));
    if (c.datagram) send_datagram(stun_port);
    const std::string result =
        serve("leak-check/result/" + token + "/1?ua=" + c.kept_browser, false);
    const size_t body = result.find("\n\n");
    ASSERT_NE(std::string::npos, body) << result;
    EXPECT_EQ(c.json, result.substr(body + 2));
    EXPECT_EQ(c.kept_browser, leak_results_now().front().browser);
    // The result ended the check.
    EXPECT_EQ(0u, serve("leak-check/result/" + token + "/1?ua=x", false)
                      .find("HTTP/1.0 404 Not Found\n"));
  }
}

TEST(LeakCheck, IsAKeyWithoutItsDirective) {
  gateway_test::FakeNode node;
  ASSERT_EQ(0, mwp::mwpStartup("127.0.0.1", node.port(), -1, 0, 0));
  node.clear_asked();
  for (const int on : {1, 0}) {
    SCOPED_TRACE(on);
    murk_test::change_gateway_settings([on](gateway_settings& s) { s.leak_check = on; });
    testing::internal::CaptureStdout();
    const std::string answer = answer_of([](int fd) {
      return static_cast<int>(gateway_route({"murk", 80, "leak-check", {}, nullptr}, fd));
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(on == 1, answer.find("<title>murkgate leak check</title>") != std::string::npos);
  }
  EXPECT_EQ(std::vector<std::string>{"KSK@leak-check"}, node.asked());
  for (const char* path : {"leak-check", "leak-check/probe/x", "leak-check?x"}) {
    EXPECT_TRUE(is_leak_check_path(path)) << path;
  }
  for (const char* path : {"leak-checks", "KSK@leak-check", ""}) {
    EXPECT_FALSE(is_leak_check_path(path)) << path;
  }
}

}  // namespace
