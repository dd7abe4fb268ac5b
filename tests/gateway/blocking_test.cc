// Web blocking switches: right, wrong, missing, escaped and empty passwords
// through the router and the gateway handler, the pages they answer, and the
// lockout that stops a page from guessing (on a clock of the test's own).
#include "gateway/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "nodelib/mwp.h"
#include "tests/gateway/fake_node.h"
#include "tests/support/gateway_pages.h"
#include "tests/support/settings_change.h"

namespace {

using gateway_test::answer_of;
using gateway_test::FakeNode;
using murk_test::settings_head;

// Middle part of the page sent after blocking is switched on; the head and tail are shared with
// the page for switching it off.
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
// A complete reply with its status line and headers, unlike the two bodies above. It is matched
// byte for byte, including the blanks before some line ends.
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

// The lockout's clock while a test runs.
std::atomic<int64_t> fake_now_ms{0};
int64_t fake_clock() { return fake_now_ms.load(); }

class Blocking : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now_ms = 1000000;
    set_blocking_clock(fake_clock);
    set_web_blocking(1);
  }
  void TearDown() override {
    set_block_password(std::nullopt);
    set_blocking_clock(nullptr);
    set_web_blocking(1);
  }
  static void pass_ms(int64_t ms) { fake_now_ms += ms; }
  // A gateway request for http://murk/<path>, as the relay hands it over.
  static std::string ask(std::string path) {
    return answer_of(
        [&](int fd) { return static_cast<int>(gateway_route({"murk", 80, path, {}, nullptr}, fd)); });
  }
};

// The empty guess in "noblock?" is refused as well: an unset password must not compare equal to an
// empty one.
TEST_F(Blocking, WithoutPasswordNoSwitchIsAccepted) {
  for (const char* path : {"noblock?", "noblock?x", "block?", "noblock?&"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(wrong_password, ask(path));
    EXPECT_EQ(1, web_blocking_enabled());
  }
}

TEST_F(Blocking, OnlyTheExactPasswordSwitches) {
  testing::internal::CaptureStderr();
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
    set_block_password("s3cret");  // each case with a fresh lockout count
    set_web_blocking(1);
    EXPECT_EQ(c.accepted ? off_page : std::string(wrong_password), ask(c.path));
    EXPECT_EQ(c.accepted ? 0 : 1, web_blocking_enabled());
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(Blocking, SwitchesBothWaysAndRepeatsTheSamePage) {
  set_block_password("pw");
  EXPECT_EQ(off_page, ask("noblock?pw"));
  EXPECT_EQ(0, web_blocking_enabled());
  // Asking for the state that already holds is no error: it gives the same page and leaves the
  // switch alone.
  EXPECT_EQ(off_page, ask("noblock?pw"));
  EXPECT_EQ(0, web_blocking_enabled());
  // A refused guess must leave the switch where it was, here at off, rather than fall back to on.
  EXPECT_EQ(wrong_password, ask("block?PW"));
  EXPECT_EQ(0, web_blocking_enabled());
  EXPECT_EQ(on_page, ask("block?pw"));
  EXPECT_EQ(1, web_blocking_enabled());
}

// A password the switch address cannot carry could never switch blocking
// off: it is refused at start, naming the byte, and no switch takes it.
TEST_F(Blocking, APasswordTheSwitchCannotCarryIsRefused) {
  struct Case {
    std::string password;
    const char* named;  // in the message
  };
  const Case cases[] = {
      {"a&b-long-enough", "contains '&'"},
      {"a#b-long-enough", "contains '#'"},
      {"tab\there-long-enough", "control byte 0x09"},
      {std::string("del\x7f-long-enough"), "control byte 0x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, set_block_password(c.password));
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, message.find(c.named)) << message;
    EXPECT_EQ(std::string::npos, message.find("long-enough")) << message;
    for (const std::string& path : {"noblock?" + c.password, std::string("noblock?a")}) {
      EXPECT_EQ(wrong_password, ask(path));
      EXPECT_EQ(1, web_blocking_enabled());
    }
  }
  // Blanks, "%", "?" and bytes above 127 travel as escapes or as they are.
  struct Carried {
    const char* password;
    const char* written;
  };
  for (const Carried& c : {Carried{"two words here", "two%20words%20here"},
                           Carried{"100%-sure-pass", "100%25-sure-pass"},
                           Carried{"what?-no-way", "what?-no-way"},
                           Carried{"caf\xc3\xa9-au-lait", "caf%C3%A9-au-lait"}}) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(0, set_block_password(c.password));
    EXPECT_EQ(off_page, ask(std::string("noblock?") + c.written));
    EXPECT_EQ(on_page, ask(std::string("block?") + c.written));
  }
}

// Mistyped switches never become keys (the node would get the password in
// clear): each gets the wrong-password page and counts as a guess, so the
// third locks the switches.
TEST_F(Blocking, MistypedSwitchesNeverReachTheNodeAndCountAsGuesses) {
  FakeNode node;
  ASSERT_EQ(0, mwp::mwpStartup("127.0.0.1", node.port(), -1, 0, 0));
  node.clear_asked();
  const std::string pw = "correct horse battery";
  const std::string mistyped[] = {
      "NOBLOCK?" + pw, "/noblock?" + pw,     "noblock/?" + pw, "//NoBlock//?" + pw,
      "Block?" + pw,   "?key=NOBLOCK?" + pw, "/block/?" + pw,
  };
  testing::internal::CaptureStderr();
  for (const std::string& path : mistyped) {
    SCOPED_TRACE(path);
    set_block_password(pw);  // a fresh count for each
    set_web_blocking(1);
    EXPECT_EQ(wrong_password, ask(path));
    EXPECT_EQ(1, web_blocking_enabled());
  }
  set_block_password(pw);
  ask("NOBLOCK?" + pw);
  ask("/noblock?" + pw);
  EXPECT_FALSE(switch_lockout_now().locked);
  ask("noblock/?" + pw);
  EXPECT_TRUE(switch_lockout_now().locked);
  testing::internal::GetCapturedStderr();
  // Keys that only look alike still are keys (their query is the page's).
  for (const char* key : {"KSK@noblock?x", "noblocks?x", "KSK@block"}) ask(key);
  const std::vector<std::string> asked = node.asked();
  for (const std::string& uri : asked) {
    EXPECT_EQ(std::string::npos, uri.find("horse")) << uri;
  }
  EXPECT_EQ((std::vector<std::string>{"KSK@noblock", "KSK@noblocks", "KSK@block"}), asked);
}

// With the gateway referrer guard a web page's request for a gateway
// address is refused before the node or the switches hear of it; Murkway
// pages, the status host's pages and typed addresses pass.
TEST_F(Blocking, TheGatewayReferrerGuardRefusesWebPagesBeforeTheNodeOrTheSwitch) {
  FakeNode node;
  ASSERT_EQ(0, mwp::mwpStartup("127.0.0.1", node.port(), -1, 0, 0));
  node.clear_asked();
  murk_test::change_gateway_settings([](gateway_settings& s) {
    s.status_host = "murk-status";
    s.gateway_referrer_guard = 1;
  });
  set_block_password("correct horse battery");
  struct Case {
    const char* referer;  // whole lines or null
    const char* origin;
    bool refused;
  };
  const Case cases[] = {
      {"Referer: http://127.0.0.2:8000/page.html", nullptr, true},
      {nullptr, "Origin: https://example.com", true},
      {nullptr, "Origin: null", true},
      {"Referer: http://murk.example/", nullptr, true},
      {"Referer: http://murk/KSK@site/", "Origin: http://example.com", true},
      {"Referer: http://murk/KSK@site/", "Origin: http://murk", false},
      {"Referer: http://127.0.0.1:8888/gloamer/x//", nullptr, false},
      {"Referer: http://murk-status/", nullptr, false},
      {"Referer:", nullptr, false},
      {nullptr, nullptr, false},
  };
  const std::string refusal = answer_of([](int fd) {
    browser_link browser{fd};
    return send_outside_page_refusal(&browser, *current_gateway_settings());
  });
  ASSERT_EQ(0u, refusal.find("HTTP/1.0 403 Forbidden\n")) << refusal;
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.referer ? c.referer : "-") + " " + (c.origin ? c.origin : "-"));
    browser_request facts;
    facts.method = "GET";
    facts.referer_line = c.referer;
    facts.origin_line = c.origin;
    for (const char* host : {"murk", "murk-status", "www.site.murk", "otherhost"}) {
      SCOPED_TRACE(host);
      const int port = std::string(host) == "otherhost" ? 8888 : 80;
      std::string path = "KSK@guarded";
      const std::string answer = answer_of([&](int fd) {
        return static_cast<int>(gateway_route({host, port, path, {}, &facts}, fd));
      });
      EXPECT_EQ(c.refused, answer == refusal) << answer;
    }
    for (int i = 0; i < 3; ++i) {
      std::string guess = "noblock?guess";
      const std::string answer = answer_of(
          [&](int fd) { return static_cast<int>(gateway_route({"murk", 80, guess, {}, &facts}, fd)); });
      EXPECT_EQ(c.refused ? refusal : std::string(wrong_password), answer);
    }
    EXPECT_EQ(!c.refused, switch_lockout_now().locked);
    set_block_password("correct horse battery");
  }
  testing::internal::GetCapturedStdout();
  // The five rows that pass reached the node for "murk" and "otherhost".
  EXPECT_EQ(std::vector<std::string>(5 * 2, "KSK@guarded"), node.asked());
  murk_test::change_gateway_settings([](gateway_settings& s) { s.gateway_referrer_guard = 0; });
  // Without the guard the web page's request is served as before.
  browser_request facts;
  facts.referer_line = "Referer: http://127.0.0.2:8000/page.html";
  std::string path = "KSK@guarded";
  EXPECT_NE(refusal, answer_of([&](int fd) {
              return static_cast<int>(gateway_route({"murk", 80, path, {}, &facts}, fd));
            }));
  murk_test::change_gateway_settings([](gateway_settings& s) { s.status_host.reset(); });
}

// An empty password would let any page switch blocking off with a bare
// "noblock?": it counts as none. A short one works, with a warning.
TEST_F(Blocking, AnEmptyPasswordIsNoneAndAShortOneIsWarnedAbout) {
  testing::internal::CaptureStderr();
  set_block_password("");
  const std::string empty_warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "murkgate: warning: the web-blocking password is empty, so there is none: web "
      "blocking cannot be switched off\n",
      empty_warning);
  for (const char* path : {"noblock?", "noblock?x", "block?"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(wrong_password, ask(path));
    EXPECT_EQ(1, web_blocking_enabled());
  }
  EXPECT_EQ(murk_test::blocked_alert_no_password, [] {
    std::string path = "x";
    return answer_of([&](int fd) { return static_cast<int>(gateway_route({"example.com", 80, path, {}, nullptr}, fd)); });
  }());

  struct Case {
    const char* password;
    bool warned;
  };
  for (const Case& c : {Case{"eleven char", true}, Case{"twelve chars", false}}) {
    SCOPED_TRACE(c.password);
    testing::internal::CaptureStderr();
    set_block_password(c.password);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.warned ? "murkgate: warning: the web-blocking password has fewer than 12 "
                         "characters; a Murkway page may be able to guess it\n"
                       : "",
              warning);
    EXPECT_EQ(std::string::npos, warning.find(c.password));
    EXPECT_EQ(off_page, ask(std::string("noblock?") + c.password));
    EXPECT_EQ(on_page, ask(std::string("block?") + c.password));
  }
}

// A page can ask the switch as often as it likes: after three wrong guesses
// in ten minutes the switch stops listening for a while, and tells nothing.
TEST_F(Blocking, ThreeWrongGuessesLockTheSwitchOff) {
  const std::string password = "correct horse battery";
  set_block_password(password);
  testing::internal::CaptureStderr();
  EXPECT_EQ(wrong_password, ask("noblock?guess-1"));
  EXPECT_EQ(wrong_password, ask("block?guess-2"));
  EXPECT_FALSE(switch_lockout_now().locked);
  EXPECT_EQ(wrong_password, ask("noblock?guess-3"));
  const std::string announced = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "murkgate: 3 wrong web-blocking passwords within 10 minutes: the switches are "
      "locked for 60 s\n",
      announced);
  EXPECT_TRUE(switch_lockout_now().locked);
  EXPECT_EQ(60000, switch_lockout_now().remaining_ms);

  // Right or wrong, "noblock?" is refused; "block?" switches on, any password.
  EXPECT_EQ(wrong_password, ask("noblock?" + password));
  EXPECT_EQ(1, web_blocking_enabled());
  set_web_blocking(0);
  EXPECT_EQ(on_page, ask("block?anything"));
  EXPECT_EQ(1, web_blocking_enabled());
  pass_ms(59999);
  EXPECT_EQ(wrong_password, ask("noblock?" + password));
  pass_ms(1);
  EXPECT_FALSE(switch_lockout_now().locked);
  EXPECT_EQ(off_page, ask("noblock?" + password));
  EXPECT_EQ(0, web_blocking_enabled());
  EXPECT_EQ(wrong_password, ask("block?wrong"));
  EXPECT_EQ(0, web_blocking_enabled());
}

TEST_F(Blocking, EachFurtherLockoutLastsTwiceAsLongUpToAnHour) {
  set_block_password("correct horse battery");
  testing::internal::CaptureStderr();
  const int64_t expected_s[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (const int64_t seconds : expected_s) {
    SCOPED_TRACE(seconds);
    for (int i = 0; i < 3; ++i) ask("noblock?wrong");
    EXPECT_EQ(seconds * 1000, switch_lockout_now().remaining_ms);
    pass_ms(seconds * 1000);
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, lines.find("locked for 3600 s\n"));
  EXPECT_EQ(std::string::npos, lines.find("wrong\n"));

  // A right password outside a lockout starts afresh: the next lockout is a
  // minute again.
  testing::internal::CaptureStderr();
  EXPECT_EQ(off_page, ask("noblock?correct horse battery"));
  for (int i = 0; i < 3; ++i) ask("block?wrong");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(60000, switch_lockout_now().remaining_ms);
}

TEST_F(Blocking, GuessesFurtherApartThanTenMinutesDoNotLock) {
  set_block_password("correct horse battery");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(wrong_password, ask("noblock?wrong"));
    EXPECT_FALSE(switch_lockout_now().locked) << i;
    pass_ms(5 * 60 * 1000);
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // Two wrong guesses, then a right one: the count starts again.
  pass_ms(11 * 60 * 1000);
  ask("noblock?wrong");
  ask("noblock?wrong");
  EXPECT_EQ(off_page, ask("noblock?correct horse battery"));
  ask("noblock?wrong");
  ask("noblock?wrong");
  EXPECT_FALSE(switch_lockout_now().locked);
}

TEST_F(Blocking, ThePasswordNeverReachesTheConsole) {
  set_block_password("hush-hush-hush");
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
      return static_cast<int>(gateway_route({"example.com", 80, path, {}, nullptr}, fd));
    });
  };
  EXPECT_EQ(murk_test::blocked_alert_no_password, alert());
  set_block_password("hush-hush-hush");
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
        browser_link browser{fd};
        change_blocking(i % 2, &browser, "pw", *current_gateway_settings());
        return 0;
      });
    }
  });
  for (int i = 0; i < 50; ++i) {
    int result = -1;
    std::string path = "x";
    const std::string answer = answer_of(
        [&](int fd) { return static_cast<int>(gateway_route({"otherhost", 80, path, {}, nullptr}, fd)); },
        &result);
    // Either state, never anything in between.
    EXPECT_TRUE((result == 1 && answer.find("403 Access Denied") != std::string::npos) ||
                (result == 0 && answer.empty()));
  }
  toggler.join();
}

}  // namespace
