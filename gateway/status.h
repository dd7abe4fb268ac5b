// The status host ("status-host NAME"): a host of its own that serves no
// keys, answered with web blocking on or off. Its page is not the relay's
// status page ("show-proxy-args", filters/status_page.h): "status" in this
// file means the status host. Its root is the status page
// (blocking, lockout, node, split downloads in progress, the web-bug
// report); its report address takes the browser's policy reports. Every
// Murkway page shares the origin http://murk, so a page can read whatever is
// served there; on a host of its own, with frame-ancestors 'none' and no CORS
// lines, no page can read or frame these answers.
//
// Threads: each call reads the settings record it is handed (the one its
// request took); the node's last answer is an atomic word; the web-bug
// report has its own lock.
#ifndef MURK_GATEWAY_STATUS_H
#define MURK_GATEWAY_STATUS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct browser_link;
struct browser_request;
struct gateway_settings;

// The report address is http://STATUS-HOST/csp-report.
constexpr char report_path[] = "csp-report";
// The largest report body taken.
constexpr size_t report_limit_bytes = 64 * 1024;
// The header line that keeps the status host's answers out of every frame.
constexpr char status_frame_line[] = "Content-Security-Policy: frame-ancestors 'none'\n";

// True when settings name a status host and host is that name.
bool is_status_host(const char* host, const gateway_settings& settings);

// Where the node is, for the status page: stored in settings, the record
// start-up fills before it installs it (gateway/settings.h).
void set_status_node(gateway_settings* settings, std::string address, int port);
// Records whether the node answered the gateway's latest request.
void note_node_answer(bool answered);

// True when path (without its leading "/") asks for the relay's status page:
// its last segment before any "?" begins with "show-proxy-arg".
bool names_proxy_args(std::string_view path);

// answer (head and body) with the status host's header lines: the
// gateway-header lines but those that grant CORS, then status_frame_line.
std::string with_status_headers(std::string_view answer, const gateway_settings& settings);

// Answers a request for the status host: the status page at its root (GET),
// 204 for a policy report POSTed to the report address, the 404 page for
// anything else. The body of a report is request->body_start followed by
// what is read from browser's socket, up to its Content-Length (at most
// report_limit_bytes, else 404). Every answer goes out whole; the
// connection stays open only when browser may be kept and the request was
// no report: after a report the bytes left of its body are unknown.
// Returns 1, or 0 when path names the relay's status page, which the relay
// answers.
int status_host_serve(char* path, const char* header_text, const browser_request* request,
                      browser_link* browser, const gateway_settings& settings);

// One refused load of a policy report: the page's key (or address) and the
// refused host.
struct refused_load {
  std::string page;
  std::string host;
};
// The refused loads a report body names, parsed as JSON with members in any
// order: the "csp-report" object of "application/csp-report", or each
// report's "body" of "application/reports+json" (a list or a single report),
// with its document-uri or documentURL and its blocked-uri or blockedURL.
// Loads without an outside host ("inline", "eval") are left out; a body that
// is not JSON names none. settings tell gateway and site hosts.
std::vector<refused_load> parse_policy_report(std::string_view body,
                                              const gateway_settings& settings);

// The status host's page (not the relay's show-proxy-args page), head and
// body.
std::string status_page(const gateway_settings& settings);

#endif  // MURK_GATEWAY_STATUS_H
