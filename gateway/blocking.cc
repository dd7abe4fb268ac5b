// Web blocking: the on/off flag read by the router, the password switches
// "block?" and "noblock?" that the gateway handler passes here with the
// lockout against guessing pages, and the four pages involved. Nothing here
// logs the password or a guess; a lockout gets one line on standard error.
#include "gateway/blocking.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "base/secret.h"
#include "gateway/pages.h"
#include "gateway/send.h"
#include "gateway/settings.h"

namespace {

// Written by start-up and by any thread that handles a switch; read by every
// connection thread in the router.
std::atomic<int> web_blocking{1};

// Written once by start-up before the listener starts, read-only afterwards.
std::optional<std::string> block_password;

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set before the listener starts (or by a test before its requests).
blocking_clock clock_now_ms = steady_now_ms;

// The lockout's counts. Every page may guess, from any connection thread:
// the counts change under the lock, and no socket is written while it is
// held.
struct switch_lockout {
  std::mutex mutex;
  // When the wrong guesses since the last lockout (or right password) came;
  // only the last switch_guess_limit count.
  int64_t wrong_at[switch_guess_limit] = {};
  int wrong_count = 0;
  int64_t locked_until_ms = 0;  // a lockout runs while now is before this
  int64_t next_lockout_ms = switch_lockout_first_ms;
};

switch_lockout& lockout() {
  static switch_lockout state;
  return state;
}

// What a switch request may do, decided under the lock.
enum class switch_verdict { locked, right, wrong };

// Compares the guess (outside a lockout) and counts it. A lockout that this
// guess starts is announced on standard error after the lock is let go.
switch_verdict judge_guess(bool right) {
  switch_lockout& state = lockout();
  int64_t started_ms = 0;
  switch_verdict verdict;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    const int64_t now = clock_now_ms();
    if (now < state.locked_until_ms) {
      verdict = switch_verdict::locked;
    } else if (right) {
      state.wrong_count = 0;
      state.next_lockout_ms = switch_lockout_first_ms;
      verdict = switch_verdict::right;
    } else {
      // Keep the times of the last few wrong guesses, oldest first.
      if (state.wrong_count == switch_guess_limit) {
        for (int i = 1; i < switch_guess_limit; ++i) state.wrong_at[i - 1] = state.wrong_at[i];
        --state.wrong_count;
      }
      state.wrong_at[state.wrong_count++] = now;
      if (state.wrong_count == switch_guess_limit &&
          now - state.wrong_at[0] < switch_guess_window_ms) {
        started_ms = state.next_lockout_ms;
        state.locked_until_ms = now + started_ms;
        state.next_lockout_ms = started_ms * 2 < switch_lockout_longest_ms
                                    ? started_ms * 2
                                    : switch_lockout_longest_ms;
        state.wrong_count = 0;
      }
      verdict = switch_verdict::wrong;
    }
  }
  if (started_ms > 0) {
    std::fprintf(stderr,
                 "murkgate: %d wrong web-blocking passwords within %lld minutes: the "
                 "switches are locked for %lld s\n",
                 switch_guess_limit, static_cast<long long>(switch_guess_window_ms / 60000),
                 static_cast<long long>(started_ms / 1000));
  }
  return verdict;
}

constexpr char empty_password_warning[] =
    "murkgate: warning: the web-blocking password is empty, so there is none: "
    "web blocking cannot be switched off\n";
// Placeholder: the byte, as itself or (control bytes) in hexadecimal.
constexpr char uncarried_byte_message[] =
    "murkgate: the web-blocking password contains '%c', which a switch address "
    "cannot carry (a browser cuts an address at '#', murkgate cuts the switch "
    "at '&'): choose a password without it\n";
constexpr char uncarried_control_message[] =
    "murkgate: the web-blocking password contains the control byte 0x%02x, which "
    "a switch address cannot carry: choose a password without it\n";
constexpr char short_password_warning[] =
    "murkgate: warning: the web-blocking password has fewer than 12 characters; "
    "a Murkway page may be able to guess it\n";

constexpr std::string_view settings_change_head =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer Security Settings Change</title>\n</head>";

constexpr std::string_view blocking_on_body =
    "<body bgcolor=\"#000000\" text=#00FF00 link=\"#00FF00\"vlink=\"#00FF00\" "
    "alink=\"#00FF00\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security "
    "Notice</h1>\n"
    "<font size=3>Web blocking is <b>ON</b><br><br>\n"
    "Note that you can disable blocking by visiting the address\n"
    "<b>http://murk/noblock?password</b>, where <b>password</b> is\n"
    "the password you chose with the '<b>-w</b> command line option.<br><br>\n";

constexpr std::string_view blocking_off_body =
    "<body bgcolor=\"#000000\" text=#ff0000 link=\"#FF0000\"vlink=\"#FF0000\" "
    "alink=\"#FF0000\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security "
    "Notice</h1>\n"
    "<font size=3>Web blocking is <b>OFF</b><br><br>\n"
    "Please note that this makes you vulnerable to 'web bugs'\n"
    "and can destroy your anonymity<br><br>\n"
    "Note that you can re-enable blocking by visiting the address\n"
    "<b>http://murk/block?password</b>, where <b>password</b> is\n"
    "the password you chose with the '<b>-w</b> command line option.<br><br>\n";

constexpr std::string_view settings_change_tail =
    "Please click your browser's REFRESH button now!\n</font>\n</body></html>\n";

constexpr std::string_view wrong_password_page =
    "HTTP/1.0 403 Access Denied\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer Security Alert</title>\n"
    "</head><body bgcolor=\"#000000\" text=#FF9966 link=\"#FF9966\"vlink=\"#FF9966\" "
    "alink=\"#FF9966\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security "
    "Alert!</h1>\n"
    "<font size=3>You're seeing this page because you (or something \n"
    "in the Murkway page you are viewing) has tried to change the web \n"
    "blocking settings using an incorrect password<br><br>\n"
    "To enable or disable web blocking, you must use the URL<br>\n"
    "<b>http://murk/block?password</b> or<br><b>http://murk/noblock?password</b>,"
    "<br>where <b>password</b> is the password you chose in the '<b>-w</b>' "
    "option when \n"
    "you ran murkgaet from the command line<br>\n"
    "</font></body></html>\n";

// Nothing of the request is echoed: the asking page learns only the status.
constexpr std::string_view outside_page_refusal =
    "HTTP/1.0 403 Forbidden\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Refused</title>\n"
    "</head><body>\n"
    "<h1>Refused</h1>\n"
    "<h3>A page from outside Murkway asked for this Murkway address. murkgate "
    "answers Murkway pages and the addresses you type, never other web pages.</h3>\n"
    "</body></html>\n";

// The blocking alert is this head, the sentence on how to switch the filter
// (which depends on whether murkgate has a password), and the tail.
constexpr std::string_view blocked_alert_head =
    "HTTP/1.0 403 Access Denied\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer Security Alert</title>\n"
    "</head><body bgcolor=\"#000000\" text=#ffa0ff link=\"#66FF66\"vlink=\"#66FF66\" "
    "alink=\"#66FF66\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security "
    "Alert!</h1>\n"
    "<font size=3>You're seeing this page because the\n"
    "<b>Gloamer Anonymity Filter</b> is <b>on</b>\n"
    "and your browser attempted to retrieve\n"
    "a resource outside of Murkway.<br><br>\n"
    "While this is generally safe, there are certain individuals who are "
    "placing\n"
    "<i>web bugs</i> and other tracing mechanisms into Murkway pages, which "
    "can\n"
    "cause your Murkway browsing activities to be logged to a computer on\n"
    "the mainstream web - a total violation of your anonymity.<br><br>\n"
    "Unless you know a Murkway web page and all its links to be safe, the only "
    "way to\n"
    "guarantee your privacy is to leave this filter <b>on</b> while you are "
    "surfing\n"
    "within Murkway, and only turn if <b>off</b> when you are surfing the "
    "mainstream web.<br><br>\n";

// Names the switch addresses, never the password itself.
constexpr std::string_view alert_switch_with_password =
    "To disable or re-enable this filter, visit\n"
    "<b>http://murk/noblock?password</b> or <b>http://murk/block?password</b>,\n"
    "where <b>password</b> is the password murkgate was started with<br><br>\n";

constexpr std::string_view alert_switch_without_password =
    "This filter cannot be switched: murkgate was started without a password.\n"
    "To be able to disable or re-enable it, start murkgate with one in the\n"
    "environment variable <b>MURKGATE_PASSWORD</b> (or with <b>-w</b>)<br><br>\n";

constexpr std::string_view blocked_alert_tail =
    "<b>A Final Warning</b> - for the anonymity filter to be effective, "
    "you'll\n"
    "need to regularly clear or at least prune your browser's cache</font>\n"
    "</body></html>\n";

// With a relay door, the alert's switch sentence also names it. Placeholder:
// the relay port.
constexpr char alert_relay_door[] =
    "To reach the ordinary web without switching this filter off, set your\n"
    "everyday browser's proxy to port <b>%d</b>, murkgate's relay door, which\n"
    "relays the web and never serves Murkway<br><br>\n";

// The relay door's answer to a gateway host. Placeholders: the relay port,
// the Murkway port.
constexpr char relay_door_page[] =
    "HTTP/1.0 403 Forbidden\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Relay Door</title>\n"
    "</head><body>\n"
    "<h1>This is murkgate's relay door</h1>\n"
    "<h3>Port %d relays the ordinary web and never serves Murkway. Read Murkway "
    "with <b>murkbrowse</b>, or through murkgate's Murkway port %d in a browser "
    "kept for it.</h3>\n"
    "</body></html>\n";

// The listeners' ports as the alert and the relay door name them. Set by
// start-up before the listener starts, read-only afterwards.
struct door_ports {
  int murkway = 8888;
  int relay = 0;  // none
};
door_ports doors;

// The whole alert, one per variant, so that it goes out in one write; built
// again when the doors are set.
// The confined browser's alert: its door never reaches the web, so the
// switch sentence would mislead.
constexpr std::string_view alert_confined =
    "This browser is murkgate's confined Murkway browser: it never reaches the\n"
    "ordinary web, whatever the switch says<br><br>\n";

enum class alert_kind { with_password, without_password, confined };

std::string build_alert(alert_kind kind) {
  std::string page(blocked_alert_head);
  page += kind == alert_kind::confined       ? alert_confined
          : kind == alert_kind::with_password ? alert_switch_with_password
                                              : alert_switch_without_password;
  if (doors.relay > 0) {
    char sentence[sizeof alert_relay_door + 16];
    std::snprintf(sentence, sizeof sentence, alert_relay_door, doors.relay);
    page += sentence;
  }
  page += blocked_alert_tail;
  return page;
}
std::string alert_with_password = build_alert(alert_kind::with_password);
std::string alert_without_password = build_alert(alert_kind::without_password);
std::string alert_for_confined = build_alert(alert_kind::confined);

const std::string& blocked_alert_page(bool has_password) {
  return has_password ? alert_with_password : alert_without_password;
}

// The settings-change page for the new state, switching first: the switch
// holds even when the browser has gone away.
void send_settings_change(int enable, browser_link* browser, const gateway_settings& settings) {
  set_web_blocking(enable);
  std::string page(settings_change_head);
  page += enable != 0 ? blocking_on_body : blocking_off_body;
  page += settings_change_tail;
  send_page(browser, page, settings);
}

// Compares in time that depends on the length of the guess only, so the
// answer's timing tells a page that probes the switch nothing about how much
// of the password it got right.
bool password_matches(std::string_view secret, std::string_view guess) {
  unsigned difference = secret.size() == guess.size() ? 0u : 1u;
  for (size_t i = 0; i < guess.size(); ++i) {
    const unsigned char expected =
        i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
    difference |= expected ^ static_cast<unsigned char>(guess[i]);
  }
  return difference == 0;
}

}  // namespace

void set_web_blocking(int enable) { web_blocking.store(enable != 0 ? 1 : 0); }

int web_blocking_enabled() { return web_blocking.load(); }

int set_block_password(std::optional<std::string> password) {
  int result = 0;
  if (password) {
    if (const std::optional<char> byte = uncarried_password_byte(*password)) {
      const unsigned char value = static_cast<unsigned char>(*byte);
      if (value >= 0x20 && value != 0x7f) {
        std::fprintf(stderr, uncarried_byte_message, *byte);
      } else {
        std::fprintf(stderr, uncarried_control_message, value);
      }
      password.reset();
      result = -1;
    } else if (password->empty()) {
      std::fputs(empty_password_warning, stderr);
      password.reset();
    } else if (password->size() < short_password_length) {
      std::fputs(short_password_warning, stderr);
    }
  }
  block_password = std::move(password);
  base::set_secret(block_password.value_or(""));
  switch_lockout& state = lockout();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.wrong_count = 0;
  state.locked_until_ms = 0;
  state.next_lockout_ms = switch_lockout_first_ms;
  return result;
}

std::optional<char> uncarried_password_byte(std::string_view password) {
  for (const char c : password) {
    const unsigned char value = static_cast<unsigned char>(c);
    if (c == '&' || c == '#' || value < 0x20 || value == 0x7f) return c;
  }
  return std::nullopt;
}

switch_path classify_switch_path(std::string_view path) {
  if (path.substr(0, 6) == "block?") return switch_path::block;
  if (path.substr(0, 8) == "noblock?") return switch_path::noblock;
  const size_t question = path.find('?');
  if (question == std::string_view::npos) return switch_path::none;
  std::string_view name = path.substr(0, question);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "block" || lowered == "noblock" ? switch_path::mistyped : switch_path::none;
}

void refuse_mistyped_switch(browser_link* browser, const gateway_settings& settings) {
  if (block_password) judge_guess(false);
  send_wrong_password(browser, settings);
}

void set_blocking_clock(blocking_clock now_ms) {
  clock_now_ms = now_ms != nullptr ? now_ms : steady_now_ms;
}

lockout_state switch_lockout_now() {
  switch_lockout& state = lockout();
  std::lock_guard<std::mutex> hold(state.mutex);
  const int64_t remaining = state.locked_until_ms - clock_now_ms();
  lockout_state shown;
  if (remaining > 0) {
    shown.locked = true;
    shown.remaining_ms = remaining;
  }
  return shown;
}

int send_blocked_alert(browser_link* browser, const gateway_settings& settings,
                       std::string_view address, bool confined) {
  const std::string& page =
      confined ? alert_for_confined : blocked_alert_page(block_password.has_value());
  if (address.empty() || settings.helpful_pages == 0) {
    send_page(browser, page, settings);
    return 1;
  }
  // helpful-pages: the address, after the sentence on why it was refused.
  const size_t at = blocked_alert_head.size();
  send_page(browser, page.substr(0, at) + refused_address_line(address) + page.substr(at),
            settings);
  return 1;
}

void send_wrong_password(browser_link* browser, const gateway_settings& settings) {
  send_page(browser, wrong_password_page, settings);
}

void set_door_ports(int murkway_port, int relay_port) {
  doors.murkway = murkway_port;
  doors.relay = relay_port > 0 ? relay_port : 0;
  alert_with_password = build_alert(alert_kind::with_password);
  alert_without_password = build_alert(alert_kind::without_password);
  alert_for_confined = build_alert(alert_kind::confined);
}

int murkway_door_port() { return doors.murkway; }

void send_relay_door_page(browser_link* browser, const gateway_settings& settings) {
  char page[sizeof relay_door_page + 32];
  std::snprintf(page, sizeof page, relay_door_page, doors.relay, doors.murkway);
  send_page(browser, page, settings);
}

int send_outside_page_refusal(browser_link* browser, const gateway_settings& settings) {
  send_page(browser, outside_page_refusal, settings);
  return 1;
}

void change_blocking(int enable, browser_link* browser, const char* password,
                     const gateway_settings& settings) {
  // Without a password there is nothing to guess and nothing to lock.
  if (!block_password) {
    send_wrong_password(browser, settings);
    return;
  }
  const bool right = password != nullptr && password_matches(*block_password, password);
  const switch_verdict verdict = judge_guess(right);
  // Switching on is always safe, and answering it tells a guesser nothing.
  if (verdict == switch_verdict::locked && enable != 0) {
    send_settings_change(1, browser, settings);
    return;
  }
  if (verdict == switch_verdict::locked && settings.helpful_pages != 0) {
    const int64_t remaining_s = (switch_lockout_now().remaining_ms + 999) / 1000;
    send_page(browser, lockout_answer(std::time(nullptr) + remaining_s), settings);
    return;
  }
  if (verdict != switch_verdict::right) {
    send_wrong_password(browser, settings);
    return;
  }
  send_settings_change(enable, browser, settings);
}
