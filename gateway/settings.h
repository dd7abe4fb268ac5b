// Process-wide settings of the node gateway. Written by start-up before the
// listener starts, read-only afterwards.
#ifndef MURK_GATEWAY_SETTINGS_H
#define MURK_GATEWAY_SETTINGS_H

#include <optional>
#include <string>
#include <vector>

// Every request for this port goes to the gateway, and the pseudo-DNS notice
// links to it; the browse-port option does not change it.
constexpr int gateway_port = 8888;
// Hops-to-live of every handle the gateway opens.
constexpr int gateway_hops_to_live = 100;

// At most this many split-file block fetches run at once ("-o", default 8).
extern int split_working_threads;
// At most this many block threads exist at once ("-t", default 32, never
// below split_working_threads).
extern int split_total_threads;

// Header lines ("gateway-header", one per directive) that every answer of
// the gateway carries after its other header lines. Empty by default.
extern std::vector<std::string> gateway_header_lines;

// Times a failed split-file block is fetched again before it counts as
// failed ("block-retries"; 0 without the directive).
extern int block_retries;
// 1 with "failure-pages": a node that cannot be reached gets a 502 page
// naming its address instead of the 404 page.
extern int failure_pages;

// Node deadlines in seconds, 0 for none ("node-connect-timeout" 30,
// "node-reply-timeout" 300, "node-idle-timeout" 120): the connect, the first
// reply to a request, and the pause between pieces of a reply (which also
// bounds each send of a key's answer to a browser that takes nothing).
extern int node_connect_timeout_s;
extern int node_reply_timeout_s;
extern int node_idle_timeout_s;
// Hands the three node deadlines to the node library; start-up calls it
// once the configuration has been read.
void apply_node_deadlines();

// "status-host NAME": the host of the status page and the report address,
// none by default. When set, the relay's status page answers there only.
extern std::optional<std::string> status_host;
// "referrer-guard": with blocking off, an ordinary-web request whose Referer
// or Origin (as the browser sent it) names a gateway host is refused.
extern int referrer_guard;
// "gateway-referrer-guard": a gateway request (the status host's too) whose
// Referer or Origin line names anything but a gateway host or the status host
// is refused with a 403 page: an ordinary web page may not look keys up on
// the user's node, find out that murkgate runs, or guess at the switches.
extern int gateway_referrer_guard;
// "leak-check": http://murk/leak-check and the gateway page's check of what
// the browser sends around murkgate. Without it "leak-check" is a key.
extern int leak_check;

#endif  // MURK_GATEWAY_SETTINGS_H
