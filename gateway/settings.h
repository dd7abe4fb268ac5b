// Process-wide settings of the node gateway. Written by start-up before the
// listener starts, read-only afterwards.
#ifndef MURK_GATEWAY_SETTINGS_H
#define MURK_GATEWAY_SETTINGS_H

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

#endif  // MURK_GATEWAY_SETTINGS_H
