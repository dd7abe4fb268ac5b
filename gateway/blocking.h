// Web blocking: the flag that refuses the ordinary web, its password, the
// switches with their lockout, and their pages. The flag is one atomic word
// any connection thread may read or switch; the password is set once before
// the listener starts; the lockout's few numbers sit behind a lock that is
// never held across a write to a socket.
#ifndef MURK_GATEWAY_BLOCKING_H
#define MURK_GATEWAY_BLOCKING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Every page below goes out whole with the gateway-header lines of settings,
// the record the request took, through send_page (gateway/send.h): framed to
// keep the browser's connection when it may.
struct browser_link;
struct gateway_settings;

// The lockout: after switch_guess_limit wrong passwords within
// switch_guess_window_ms, every "noblock?" request gets the wrong-password
// page for switch_lockout_first_ms; each further lockout lasts twice the one
// before, up to switch_lockout_longest_ms. A right password outside a
// lockout starts the counts afresh. During a lockout "block?" switches
// blocking on whatever its password.
constexpr int switch_guess_limit = 3;
constexpr int64_t switch_guess_window_ms = 10 * 60 * 1000;
constexpr int64_t switch_lockout_first_ms = 60 * 1000;
constexpr int64_t switch_lockout_longest_ms = 60 * 60 * 1000;
// Passwords shorter than this get a warning at start.
constexpr size_t short_password_length = 12;

// Stores enable (0 off, 1 on) in the flag; on at process start.
void set_web_blocking(int enable);
// The flag as last stored; a request racing a switch sees either value.
int web_blocking_enabled();
// The "-w" password; none means blocking can never be switched. An empty
// password counts as none, with one warning line on standard error; one
// shorter than short_password_length works, after one warning line. The
// password becomes the secret no printed line shows (base/secret.h), and the
// lockout starts afresh. A password the switch cannot carry (see
// uncarried_password_byte) is refused: a line on standard error names the
// byte, the password stays none and the result is -1 (start-up ends then);
// else 0. Called by start-up before any connection thread runs.
int set_block_password(std::optional<std::string> password);

// The clock of the lockout, in milliseconds of a steady clock; tests put a
// clock of their own here before any switch request.
using blocking_clock = int64_t (*)();
void set_blocking_clock(blocking_clock now_ms);

// What the status page shows of the lockout.
struct lockout_state {
  bool locked = false;
  int64_t remaining_ms = 0;  // while locked
};
lockout_state switch_lockout_now();

// Writes the 403 "Security Alert" page; returns 1 (the request was taken).
// Its sentence on switching names the switch addresses when a password is
// set, and says that murkgate needs one when it is not. With helpful-pages
// a non-empty address (the refused one) is named on it too.
// confined: for the unix socket's browser, whose door never reaches the
// web: the sentence on switching says so instead.
int send_blocked_alert(browser_link* browser, const gateway_settings& settings,
                       std::string_view address = {}, bool confined = false);
// Switches blocking to enable (1 on, 0 off) when password is the "-w"
// password, answering with the settings-change page for the new state;
// otherwise (no "-w" password, a null or a different one) writes the
// wrong-password page and leaves the flag alone. A wrong password counts
// towards the lockout; the line that announces a lockout on standard error
// never shows the guess. During a lockout, enable 0 gets the wrong-password
// page and enable 1 the ON page, whatever the password; with helpful-pages
// the refused one gets a page saying that the switches are locked, and
// until when.
void change_blocking(int enable, browser_link* browser, const char* password,
                     const gateway_settings& settings);
// Writes the 403 wrong-password page.
void send_wrong_password(browser_link* browser, const gateway_settings& settings);
// The ports of the Murkway listener and the relay door (0: none), as the
// pages name them. With a relay door the blocking alert's sentence on
// switching also names it. Called by start-up before any connection thread
// runs.
void set_door_ports(int murkway_port, int relay_port);
// The Murkway port as set_door_ports gave it (8888 before).
int murkway_door_port();
// Writes the relay door's 403 page for a gateway host: the door relays the
// web only; Murkway is read with murkbrowse or through the Murkway port.
void send_relay_door_page(browser_link* browser, const gateway_settings& settings);
// Writes the 403 page for a gateway request that an ordinary web page made
// (the gateway referrer guard); returns 1.
int send_outside_page_refusal(browser_link* browser, const gateway_settings& settings);

// What a gateway path (decoded, without its leading "/", cut at its first
// "&") is to the switches: "block?..." and "noblock?..." as written are the
// switches; a path whose text before its first "?" is "block" or "noblock"
// in other letter case or with slashes around it ("NOBLOCK?", "/noblock?",
// "noblock//?") is a mistyped switch, which must never become a key: its
// password would go to the node in clear.
enum class switch_path { none, block, noblock, mistyped };
switch_path classify_switch_path(std::string_view path);
// The answer to a mistyped switch: the wrong-password page, counted as a
// wrong guess towards the lockout (when a password is set).
void refuse_mistyped_switch(browser_link* browser, const gateway_settings& settings);
// The switches must stay able to carry the password: a browser cuts a typed
// address at "#", the gateway cuts the switch's text at "&", and control
// bytes cannot be typed into an address. The first such byte of password,
// or none when it can be given.
std::optional<char> uncarried_password_byte(std::string_view password);

#endif  // MURK_GATEWAY_BLOCKING_H
