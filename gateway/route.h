// Node request routing: decides whether a browser request belongs to the node
// gateway, to the retired pseudo-DNS scheme or to the ordinary web (refused
// while web blocking is on). Runs on each connection thread; keeps no state.
#ifndef MURK_GATEWAY_ROUTE_H
#define MURK_GATEWAY_ROUTE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Hosts ending in this suffix of an alternative DNS root are taken without it,
// so "murk.murkdns" is the gateway host "murk".
constexpr char alternative_root_suffix[] = ".murkdns";

// What the relay knows of a request besides its host, path and filtered
// header block. Every pointer may be null; the texts live as long as the call.
struct browser_request {
  const char* method = nullptr;
  // The Referer and Origin lines as the browser sent them, before the header
  // rules removed or rewrote them.
  const char* referer_line = nullptr;
  const char* origin_line = nullptr;
  // Bytes the relay read behind the header block: the start of a body.
  std::string_view body_start;
};

// host: the request's host without port, or null; port: its port (0 without
// host); path: the path without its leading "/", decoded in place here (the
// caller keeps the decoded text); header_text: the filtered client header
// block or null; client_socket: written to, and read from only for the body
// of a report to the status host; never closed. request: the rest of what
// the relay knows, or null.
// Returns 1 when a complete response was written, 0 to let the relay go on:
// the ordinary web with blocking off (unless the referrer guard refuses it),
// and the relay's status page asked of the status host.
// A host of more than 127 characters is refused with the bad-request reply
// (and a line on standard error); hosts compare case-sensitively.
int gateway_route(const char* host, int port, char* path,
                  const char* header_text, int client_socket,
                  const browser_request* request = nullptr);

// True when a request for host:port would be the gateway's (its pseudo
// hosts, ".murk" hosts, the gateway port, the status host).
bool is_gateway_host(std::string_view host, int port);
// The host and port of an absolute address ("scheme://[user@]host[:port]...",
// port 443 for https and 80 otherwise when none is written); none without
// "://" or without a host.
struct url_host {
  std::string host;
  int port = 80;
};
std::optional<url_host> host_of_url(std::string_view url);
// True when url (an address as a Referer or Origin line gives it, such as
// "http://murk/KSK@x" or "http://murk") names a gateway host.
bool url_names_gateway(std::string_view url);
// The value of a header line ("Name: value"): the text after the colon and
// the blanks behind it; empty for null or a line without colon.
std::string_view header_line_value(const char* line);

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
