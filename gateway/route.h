// Node request routing: decides whether a browser request belongs to the node
// gateway, to the retired pseudo-DNS scheme or to the ordinary web (refused
// while web blocking is on). Runs on each connection thread; keeps no state.
#ifndef MURK_GATEWAY_ROUTE_H
#define MURK_GATEWAY_ROUTE_H

#include <cstddef>

// Hosts ending in this suffix of an alternative DNS root are taken without it,
// so "murk.murkdns" is the gateway host "murk".
constexpr char alternative_root_suffix[] = ".murkdns";

// host: the request's host without port, or null; port: its port (0 without
// host); path: the path without its leading "/", decoded in place here (the
// caller keeps the decoded text); header_text: the filtered client header
// block or null; client_socket: written to, never read or closed.
// Returns 1 when a complete response was written, 0 to let the relay go on.
// A host of more than 127 characters is refused with the bad-request reply
// (and a line on standard error); hosts compare case-sensitively.
int gateway_route(const char* host, int port, char* path,
                  const char* header_text, int client_socket);

// Decodes %xx escapes in place ("+" stays); a digit that is not hexadecimal
// counts 0. A "%" with fewer than two characters after it stays as it is.
// Never reads past the terminating NUL. Returns the decoded length, which
// exceeds strlen(text) when an escape decoded to a NUL.
size_t unescape_in_place(char* text);
// 0-9 for "0"-"9", 10-15 for "A"-"F" and "a"-"f", 0 for anything else.
int hex_digit_value(char c);

// Writes the notice page for a retired pseudo-DNS host ("www.site.murk" or
// "site.murk") linking to the site's Murkway address, and prints
// "200: murkway:KSK@gloamer/SITE" on standard output.
void pseudo_dns_notice(const char* host_copy, int client_socket);

#endif  // MURK_GATEWAY_ROUTE_H
