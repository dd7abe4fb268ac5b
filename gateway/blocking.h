// Web blocking: the flag that refuses the ordinary web, its password, the
// switches and their pages. The flag is one atomic word any connection thread
// may read or switch; the password is set once before the listener starts.
#ifndef MURK_GATEWAY_BLOCKING_H
#define MURK_GATEWAY_BLOCKING_H

#include <optional>
#include <string>

// Stores enable (0 off, 1 on) in the flag; on at process start.
void set_web_blocking(int enable);
// The flag as last stored; a request racing a switch sees either value.
int web_blocking_enabled();
// The "-w" password; none means blocking can never be switched. Called by
// start-up before any connection thread runs. The password is never logged
// nor written into a page.
void set_block_password(std::optional<std::string> password);

// Writes the 403 "Security Alert" page; returns 1 (the request was taken).
// Its sentence on switching names the switch addresses when a password is
// set, and says that murkgate needs one when it is not.
int send_blocked_alert(int client_socket);
// Switches blocking to enable (1 on, 0 off) when password is the "-w"
// password, answering with the settings-change page for the new state;
// otherwise (no "-w" password, a null or a different one) writes the
// wrong-password page and leaves the flag alone.
void change_blocking(int enable, int client_socket, const char* password);
// Writes the 403 wrong-password page.
void send_wrong_password(int client_socket);

#endif  // MURK_GATEWAY_BLOCKING_H
