// Web blocking: the flag that refuses the ordinary web, its password, the
// switches and their pages. The flag is one atomic word; the password is set
// once before the listener starts.
#ifndef MURK_GATEWAY_BLOCKING_H
#define MURK_GATEWAY_BLOCKING_H

#include <optional>
#include <string>

void set_web_blocking(int enable);
int web_blocking_enabled();
// The "-w" password; none means blocking can never be switched.
void set_block_password(std::optional<std::string> password);

// Writes the 403 "Security Alert" page; returns 1.
int send_blocked_alert(int client_socket);
// Switches blocking to `enable` when password matches, with its page;
// otherwise the wrong-password page.
void change_blocking(int enable, int client_socket, const char* password);
void send_wrong_password(int client_socket);

#endif  // MURK_GATEWAY_BLOCKING_H
