// The relay's own replies and error pages, and the sends that deliver them
// to the browser. Each page is one text built whole before it is sent, so
// that on a connection that may stay it can go out framed by its length.
#ifndef MURK_RELAY_RELAY_PAGES_H
#define MURK_RELAY_RELAY_PAGES_H

#include <string>
#include <string_view>

struct connection_state;

// The answer to a CONNECT the relay tunnels itself.
constexpr std::string_view tunnel_reply =
    "HTTP/1.0 200 Connection established\nProxy-Agent: IQ/2.0.2\n\n";

// The page for a host that does not resolve, naming it.
std::string no_such_domain_page(const std::string& host);
// The page for a failed connect or send, naming host_port and why.
std::string connect_failed_page(const std::string& host_port, const std::string& why);
// The page for a server (or tunnel) that sent nothing, and took nothing, for
// seconds before any of its answer reached the browser.
std::string server_timeout_page(const std::string& host_port, int seconds);
// The short page for a browser refused because cap connections are being
// served (the relay's page style, status 503).
std::string busy_page(int cap);

// Sends text whole; false when the send came back short or failed.
bool send_text(int socket, std::string_view text);
// Sends one of the relay's pages whole to socket: with may_keep (as
// send_page's), as kept_answer (gateway/send.h) frames it, when it can. True
// when it went out whole in that form: the browser's next request may
// follow. Without may_keep the page goes out as it is, and false.
bool send_whole_page(int socket, std::string_view page, bool may_keep);
// Sends a filter's answer, the status host's page or a failed connect's page
// to csp's browser; with debug bit 16 the log gets it a second time, after
// write_socket's own copy. may_keep: the connection may carry the browser's
// next request after this one (a GET with nothing read behind its head, on
// a connection the browser and the settings keep); the page then goes out
// as kept_answer (gateway/send.h) frames it, when it can. True when it went
// out whole in that form: the browser's next request may follow. Without
// may_keep the page goes out as it is, and false.
bool send_page(connection_state* csp, std::string_view page, bool may_keep);

#endif  // MURK_RELAY_RELAY_PAGES_H
