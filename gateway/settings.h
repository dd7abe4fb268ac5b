// The node gateway's settings, as one record per loaded configuration: what
// the command line hands it (page, split-file threads) and what .murkgaterc
// sets for it.
//
// Threads: a record is built whole on one thread, then published with
// install_gateway_settings and never changed again. A request takes the
// record in force once, as its request line arrives (relay/relay_connection.cc),
// and every step of its gateway answer reads that one, handed down
// (gateway/route.h's route_request::settings); block threads get copies of
// the numbers they need. current_gateway_settings is for where no request
// exists (start-up, the reload).
#ifndef MURK_GATEWAY_SETTINGS_H
#define MURK_GATEWAY_SETTINGS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodelib/mwp.h"

// Every request for this port goes to the gateway, and the pseudo-DNS notice
// links to it; the browse-port option does not change it.
constexpr int gateway_port = 8888;
// Hops-to-live of every handle the gateway opens.
constexpr int gateway_hops_to_live = 100;

struct gateway_settings {
  // The file sent as the gateway page ("-g"; set_gateway_page).
  std::string gateway_page_path;
  // Where the node is ("-n", "-p"), for the status page (set_status_node).
  std::string node_address_shown;
  int node_port_shown = 0;
  // At most this many split-file block fetches run at once ("-o", default 8).
  int split_working_threads = 8;
  // At most this many split-file blocks are held at once, being fetched or
  // waiting to be sent ("-t", default 32, never below split_working_threads).
  int split_total_threads = 32;
  // Header lines ("gateway-header", one per directive) that every answer of
  // the gateway carries after its other header lines. Empty by default.
  std::vector<std::string> gateway_header_lines;
  // Times a failed split-file block is fetched again before it counts as
  // failed ("block-retries"; 0 without the directive).
  int block_retries = 0;
  // 1 with "failure-pages": a node that cannot be reached gets a 502 page
  // naming its address instead of the 404 page.
  int failure_pages = 0;
  // Node deadlines in seconds, 0 for none ("node-connect-timeout" 30,
  // "node-reply-timeout" 300, "node-idle-timeout" 120): the connect, the
  // first reply to a request, and the pause between pieces of a reply (which
  // also bounds each send of a key's answer to a browser that takes nothing).
  int node_connect_timeout_s = 30;
  int node_reply_timeout_s = 300;
  int node_idle_timeout_s = 120;
  // "status-host NAME": the host of the status page and the report address,
  // none by default. When set, the relay's status page answers there only.
  std::optional<std::string> status_host;
  // "referrer-guard": with blocking off, an ordinary-web request whose
  // Referer or Origin (as the browser sent it) names a gateway host is
  // refused.
  int referrer_guard = 0;
  // "gateway-referrer-guard": a gateway request (the status host's too)
  // whose Referer or Origin line names anything but a gateway host or the
  // status host is refused with a 403 page: an ordinary web page may not
  // look keys up on the user's node, find out that murkgate runs, or guess
  // at the switches.
  int gateway_referrer_guard = 0;
  // "leak-check": http://murk/leak-check and the gateway page's check of
  // what the browser sends around murkgate. Without it "leak-check" is a
  // key.
  int leak_check = 0;
  // "missing-documents": a "//" part that names no document of its site
  // gets a 404 page naming the site and the document, with a link to the
  // site's default document, instead of that default document.
  int missing_documents = 0;
  // "helpful-pages": the 404 page of a key names the key and why it was not
  // found, shows how addresses are written and links to the gateway page.
  int helpful_pages = 0;
  // "edition-fallback N": when the edition a date-based redirect names for
  // now is not in the network, the N editions before it are tried, newest
  // first, and the first found is served (the console says which). 0
  // without the directive.
  int edition_fallback = 0;
  // "metadata-cache MB": the manifests and redirect documents of keys are
  // kept in memory, at most this many MiB, per requesting site (its host
  // with "site-origins", else the key's root), so a site's resources do not
  // each fetch its manifest again. 0 without the directive: none kept.
  int metadata_cache_mb = 0;
  // "metadata-cache-seconds N": how long the cache keeps the metadata of a
  // KSK or SSK key, which its publisher may change (60; 0: not kept). A CHK
  // key's stays until pushed out.
  int metadata_cache_seconds = 60;
  // "site-origins": every site root is served from a host of its own
  // (gateway/site_origin.h), the path form redirects there, and the switches
  // answer only on the gateway's own hosts.
  int site_origins = 0;
  // "site-origin-table PATH": the file of the digest hosts' roots (a leading
  // "$XDG_DATA_HOME" is the user's data folder); empty: kept in memory only.
  std::string site_origin_table_path;
};

// The record in force now: the defaults until one is installed. Never null.
std::shared_ptr<const gateway_settings> current_gateway_settings();
// Makes settings the record in force for every gateway answer that starts
// from now on, and hands its node deadlines to the node library.
// relay/config.h's install_settings calls it; tests of this floor call it
// directly.
void install_gateway_settings(std::shared_ptr<const gateway_settings> settings);

// The three node deadlines of settings, as the node library takes them:
// for the library's own (apply_node_deadlines) and for each handle of a
// request, which keeps its request's deadlines whatever a reload sets.
mwp::MwpDeadlines node_deadlines_of(const gateway_settings& settings);
// Hands the three node deadlines of settings to the node library.
void apply_node_deadlines(const gateway_settings& settings);

#endif  // MURK_GATEWAY_SETTINGS_H
