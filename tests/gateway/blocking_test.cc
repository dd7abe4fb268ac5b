// Web blocking switches: right, wrong, missing, escaped and empty passwords
// through the router and the gateway handler, and the pages they answer.
#include "gateway/blocking.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/route.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/gateway_pages.h"

namespace {

using gateway_test::answer_of;
using murk_test::settings_head;

constexpr char on_body[] =
    "<body bgcolor=\"#000000\" text=#00FF00 link=\"#00FF00\"vlink=\"#00FF00\" alink=\"#00FF00\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security Notice</h1>\n"
    "<font size=3>Web blocking is <b>ON</b><br><br>\n"
    "Note that you can disable blocking by visiting the address\n"
    "<b>http://murk/noblock?password</b>, where <b>password</b> is\n"
    "the password you chose with the '<b>-w</b> command line option.<br><br>\n";
constexpr char off_body[] =
    "<body bgcolor=\"#000000\" text=#ff0000 link=\"#FF0000\"vlink=\"#FF0000\" alink=\"#FF0000\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security Notice</h1>\n"
    "<font size=3>Web blocking is <b>OFF</b><br><br>\n"
    "Please note that this makes you vulnerable to 'web bugs'\n"
    "and can destroy your anonymity<br><br>\n"
    "Note that you can re-enable blocking by visiting the address\n"
    "<b>http://murk/block?password</b>, where <b>password</b> is\n"
    "the password you chose with the '<b>-w</b> command line option.<br><br>\n";
constexpr char settings_tail[] =
    "Please click your browser's REFRESH button now!\n"
    "</font>\n"
    "</body></html>\n";
constexpr char wrong_password[] =
    "HTTP/1.0 403 Access Denied\n"
    "Connection: close\n"
    "Content-Type: text/html\n"
    "\n"
    "<html><head><title>Gloamer Security Alert</title>\n"
    "</head><body bgcolor=\"#000000\" text=#FF9966 link=\"#FF9966\"vlink=\"#FF9966\" alink=\"#FF9966\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security Alert!</h1>\n"
    "<font size=3>You're seeing this page because you (or something \n"
    "in the Murkway page you are viewing) has tried to change the web \n"
    "blocking settings using an incorrect password<br><br>\n"
    "To enable or disable web blocking, you must use the URL<br>\n"
    "<b>http://murk/block?password</b> or<br><b>http://murk/noblock?password</b>,<br>where <b>password</b> is the password you chose in the '<b>-w</b>' option when \n"
    "you ran murkgaet from the command line<br>\n"
    "</font></body></html>\n";

const std::string on_page = std::string(settings_head) + on_body + settings_tail;
const std::string off_page = std::string(settings_head) + off_body + settings_tail;

class Blocking : public ::testing::Test {
 protected:
  void SetUp() override { set_web_blocking(1); }
  void TearDown() override {
    set_block_password(std::nullopt);
    set_web_blocking(1);
  }
  // A gateway request for http://murk/<path>, as the relay hands it over.
  static std::string ask(std::string path) {
    return answer_of(
        [&](int fd) { return gateway_route("murk", 80, path.data(), nullptr, fd); });
  }
};

TEST_F(Blocking, WithoutPasswordNoSwitchIsAccepted) {
  for (const char* path : {"noblock?", "noblock?x", "block?", "noblock?&"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(wrong_password, ask(path));
    EXPECT_EQ(1, web_blocking_enabled());
  }
}

TEST_F(Blocking, OnlyTheExactPasswordSwitches) {
  set_block_password("s3cret");
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"noblock?S3CRET", false},   {"noblock?s3cre", false},
      {"noblock?s3crett", false},  {"noblock?", false},
      {"noblock? s3cret", false},  {"noblock?s3cret", true},
      {"noblock?s3cret&x=1", true}, {"noblock?s3%63r%65t", true},
      {"?key=noblock?s3cret", true}, {"noblock?s3cret%26x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    set_web_blocking(1);
    EXPECT_EQ(c.accepted ? off_page : std::string(wrong_password), ask(c.path));
    EXPECT_EQ(c.accepted ? 0 : 1, web_blocking_enabled());
  }
}

TEST_F(Blocking, SwitchesBothWaysAndRepeatsTheSamePage) {
  set_block_password("pw");
  EXPECT_EQ(off_page, ask("noblock?pw"));
  EXPECT_EQ(0, web_blocking_enabled());
  EXPECT_EQ(off_page, ask("noblock?pw"));
  EXPECT_EQ(0, web_blocking_enabled());
  EXPECT_EQ(wrong_password, ask("block?PW"));
  EXPECT_EQ(0, web_blocking_enabled());
  EXPECT_EQ(on_page, ask("block?pw"));
  EXPECT_EQ(1, web_blocking_enabled());
}

TEST_F(Blocking, APasswordWithAnAmpersandCanNeverBeGiven) {
  set_block_password("a&b");
  for (const char* path : {"noblock?a&b", "noblock?a%26b", "noblock?a"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(wrong_password, ask(path));
    EXPECT_EQ(1, web_blocking_enabled());
  }
}

TEST_F(Blocking, AnEmptyPasswordAcceptsAnEmptyGuessOnly) {
  set_block_password("");
  EXPECT_EQ(wrong_password, ask("noblock?x"));
  EXPECT_EQ(1, web_blocking_enabled());
  EXPECT_EQ(off_page, ask("noblock?"));
  EXPECT_EQ(0, web_blocking_enabled());
}

TEST_F(Blocking, ThePasswordNeverReachesTheConsole) {
  set_block_password("hush-hush");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ask("noblock?hush-hush");
  ask("block?hush-hush");
  ask("noblock?wrong");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, out.find("hush"));
  EXPECT_EQ(std::string::npos, err.find("hush"));
}

// The alert for the ordinary web tells how to switch the filter: the switch
// addresses once murkgate has a password (never the password itself), else
// that murkgate must be started with one.
TEST_F(Blocking, TheAlertSaysHowToSwitchAndNeverShowsThePassword) {
  const auto alert = [] {
    std::string path = "x";
    return answer_of([&](int fd) {
      return gateway_route("example.com", 80, path.data(), nullptr, fd);
    });
  };
  EXPECT_EQ(murk_test::blocked_alert_no_password, alert());
  set_block_password("hush-hush");
  const std::string with_password = alert();
  EXPECT_EQ(murk_test::blocked_alert_with_password, with_password);
  EXPECT_EQ(std::string::npos, with_password.find("hush"));
  set_block_password(std::nullopt);
  EXPECT_EQ(murk_test::blocked_alert_no_password, alert());
}

TEST_F(Blocking, SwitchesRaceWithRoutingWithoutHarm) {
  set_block_password("pw");
  std::thread toggler([] {
    for (int i = 0; i < 50; ++i) {
      answer_of([&](int fd) {
        change_blocking(i % 2, fd, "pw");
        return 0;
      });
    }
  });
  for (int i = 0; i < 50; ++i) {
    int result = -1;
    std::string path = "x";
    const std::string answer = answer_of(
        [&](int fd) { return gateway_route("otherhost", 80, path.data(), nullptr, fd); },
        &result);
    // Either state, never anything in between.
    EXPECT_TRUE((result == 1 && answer.find("403 Access Denied") != std::string::npos) ||
                (result == 0 && answer.empty()));
  }
  toggler.join();
}

}  // namespace
