// helpful-pages on the switches and the alert, through the router: a switch
// refused by the lockout says that the switches are locked and until when,
// and the blocking alert names the refused address as text. Without the
// directive both pages stay as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "gateway/blocking.h"
#include "gateway/pages.h"
#include "gateway/route.h"
#include "gateway/settings.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/settings_change.h"

namespace {

using gateway_test::answer_of;

std::atomic<int64_t> fake_now_ms{0};
int64_t fake_clock() { return fake_now_ms.load(); }

class HelpfulPages : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now_ms = 5000000;
    set_blocking_clock(fake_clock);
    set_web_blocking(1);
    helpful(1);
  }
  void TearDown() override {
    helpful(0);
    set_block_password(std::nullopt);
    set_blocking_clock(nullptr);
    set_web_blocking(1);
  }
  static void helpful(int on) {
    murk_test::change_gateway_settings([on](gateway_settings& s) { s.helpful_pages = on; });
  }
  static std::string ask(const char* host, int port, std::string path,
                         const char* method = "GET") {
    browser_request browser;
    browser.method = method;
    return answer_of([&](int fd) {
      return static_cast<int>(gateway_route({host, port, path, {}, &browser}, fd));
    });
  }
};

TEST_F(HelpfulPages, ASwitchRefusedByTheLockoutSaysUntilWhen) {
  const std::string password = "correct horse battery";
  set_block_password(password);
  testing::internal::CaptureStderr();
  for (const char* guess : {"noblock?a", "noblock?b", "noblock?c"}) ask("murk", 80, guess);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(switch_lockout_now().locked);
  fake_now_ms += 20000;  // 40 s of the first minute's lockout are left

  const int64_t before = std::time(nullptr);
  const std::string page = ask("murk", 80, "noblock?" + password);
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(0u, page.find("HTTP/1.0 403 Access Denied\n")) << page;
  const std::string until_before = "locked</b> until <b>" + utc_time_text(before + 40) + "</b>";
  const std::string until_after = "locked</b> until <b>" + utc_time_text(after + 40) + "</b>";
  EXPECT_TRUE(page.find(until_before) != std::string::npos ||
              page.find(until_after) != std::string::npos)
      << page;
  EXPECT_EQ(1, web_blocking_enabled());
  // A wrong guess in the lockout gets the same page: nothing tells them apart.
  EXPECT_NE(std::string::npos, ask("murk", 80, "noblock?wrong").find("locked</b> until"));

  // Without the directive the wrong-password page, as before.
  helpful(0);
  EXPECT_NE(std::string::npos,
            ask("murk", 80, "noblock?" + password).find("using an incorrect password"));
}

TEST_F(HelpfulPages, TheAlertNamesTheRefusedAddressAsText) {
  struct Case {
    const char* host;
    int port;
    const char* path;
    const char* method;
    const char* named;
  };
  const Case cases[] = {
      {"web-bug.test", 80, "pixel.gif?id=1", "GET", "http://web-bug.test/pixel.gif?id=1"},
      {"web.test", 8080, "a<script>x</script>", "GET", "http://web.test:8080/a&lt;script&gt;x&lt;/script&gt;"},
      {"tls.test", 443, "", "CONNECT", "tls.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string alert = ask(c.host, c.port, c.path, c.method);
    const std::string line = "The address refused was <b>" + std::string(c.named) + "</b>";
    EXPECT_NE(std::string::npos, alert.find(line)) << alert;
    EXPECT_EQ(std::string::npos, alert.find("<script>"));
    // The Part's page around it is whole.
    const std::string plain = murk_test::blocked_alert_no_password;
    const size_t cut = alert.find(line);
    EXPECT_EQ(plain.substr(0, cut), alert.substr(0, cut));
    EXPECT_EQ(plain.substr(cut), alert.substr(alert.find("<br><br>\n", cut) + 9));
  }
  helpful(0);
  EXPECT_EQ(murk_test::blocked_alert_no_password, ask("web-bug.test", 80, "pixel.gif"));
}

}  // namespace
