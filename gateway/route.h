// Node request routing: decides whether a browser request belongs to the node
// gateway, to the retired pseudo-DNS scheme or to the ordinary web (refused
// while web blocking is on). Runs on each connection thread; keeps no state.
#ifndef MURK_GATEWAY_ROUTE_H
#define MURK_GATEWAY_ROUTE_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "request/door.h"

struct browser_link;
struct gateway_settings;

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
  // The listener the request came through.
  browser_door door = browser_door::murkway_port;
};

// A browser request as the router sees it. The texts live as long as the
// call and are only read.
struct route_request {
  // The request's host without port; none when the request line named no
  // host (a browser talking to the proxy as if it were a web server).
  std::optional<std::string_view> host;
  int port = 0;  // 80 when the URL names none, 0 without host
  // The path without its leading "/", as the browser wrote it: the router
  // decodes a copy (request/decode.h's gateway path rule).
  std::string_view path;
  // The filtered client header block; empty for none.
  std::string_view header_text;
  // The rest of what the relay knows, or null.
  const browser_request* browser = nullptr;
  // The gateway's settings record the request took as its line arrived;
  // null: the one in force as the route starts. Every step of the answer
  // reads this one, so a reload meanwhile changes nothing of it.
  std::shared_ptr<const gateway_settings> settings = nullptr;
  // The browser's connection may carry another request after this one (the
  // browser asked, the relay keeps connections, the request is a GET with
  // nothing read behind its header block; the router checks the GET again
  // in browser->method): every answer of the gateway that goes out whole
  // with its length then keeps it (route_result::taken_kept).
  bool keep_allowed = false;
};

// What became of a request offered to the router.
enum class route_result {
  not_taken = 0,  // the relay goes on with it
  taken = 1,      // a complete response was written to the browser
  // Not taken, but its path decodes to a NUL byte: cut there, it would pass
  // the relay's filters as a shorter path than the server is sent. The relay
  // refuses it.
  bad_path = 2,
  // Taken, with keep_allowed: a complete answer that said
  // "Connection: keep-alive" and its Content-Length went out whole (a page,
  // a switch's answer, a redirect, the blocking alert, a key), and the
  // connection is the relay's again for the browser's next request, which
  // is routed on its own.
  taken_kept = 3,
};

// Routes one request; client_socket is written to, and read from only for
// the body of a report to the status host; never closed. Taken: the
// gateway's hosts and port, with "site-origins" the sites' hosts
// (gateway/site_origin.h; a key in the path form of a gateway host is sent
// there with a 301), ".murk" hosts, the status host's own pages, and
// with web blocking on (or, with the referrer guard, when a gateway page
// asked for it) the ordinary web, refused. Not taken: the ordinary web with
// blocking off, and the relay's status page asked of the status host.
// A host of more than 127 characters is refused with the bad-request reply
// (and a line on standard error); hosts compare case-sensitively.
route_result gateway_route(const route_request& request, int client_socket);

// True when a request for host:port would be the gateway's (its pseudo
// hosts, ".murk" hosts, the gateway port, the status host, with
// "site-origins" every site's host), under settings.
bool is_gateway_host(std::string_view host, int port, const gateway_settings& settings);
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
bool url_names_gateway(std::string_view url, const gateway_settings& settings);
// The page an address (a Referer, a policy report's document) names, for the
// web-bug report: on a site's host its key ("KSK@site//page.html", or the
// root alone), otherwise url unchanged.
std::string page_label_of_url(std::string_view url, const gateway_settings& settings);
// The value of a header line ("Name: value"): the text after the colon and
// the blanks behind it; empty for null or a line without colon.
std::string_view header_line_value(const char* line);

// Writes the notice page for a retired pseudo-DNS host ("www.site.murk" or
// "site.murk") linking to the site's Murkway address (through send_page,
// gateway/send.h), and prints "200: murkway:KSK@gloamer/SITE" on standard
// output.
void pseudo_dns_notice(const char* host_copy, browser_link* browser,
                       const gateway_settings& settings);

#endif  // MURK_GATEWAY_ROUTE_H
