// The forward file: per URL pattern, the gateway entry through which the
// relay reaches the server (directly, through an HTTP proxy, through a SOCKS4
// or SOCKS4A server, or through a SOCKS server and then an HTTP proxy). Its
// loader reads the "forwardfile" into a rule-file version on the common frame
// (filters/loaders.h); the relay dials the entry (relay/gateway_connect.h).
//
// Threads: the loader runs on the accept thread only; find_forward_gateway
// runs on connection threads over the version their request took.
#ifndef MURK_FILTERS_FORWARD_H
#define MURK_FILTERS_FORWARD_H

#include "filters/loaders.h"
#include "filters/url_pattern.h"
#include "request/gateways.h"

struct connection_state;
struct parsed_request;

// One line: its URL pattern and a copy of the gateway row it names, with the
// SOCKS server (field 4) and HTTP proxy (field 2) filled in.
struct forward_rule {
  url_pattern pattern;
  gateway_entry gateway;
};
using forward_rules = rule_list<forward_rule>;

// An HTTP proxy named without a port is reached on this one.
constexpr int default_forward_port = 8000;

// The loader of the "forwardfile" directive: reloads the file when its
// modification time changed, making the new version the one in force.
// Returns 0, or -1 after its message on log_stream. A line with other than
// four fields is reported on standard error and skipped; an unknown gateway
// name or a SOCKS server field without a port above 0 fails the load.
int load_forward_rules();

// Reads one line as it came from the file into list, in place: 0 when it was
// added, empty or skipped (with "error in forwardfile: %s\n" on standard
// error for a wrong field count), or -1 with errno EINVAL when it fails the
// load.
int read_forward_line(forward_rules* list, char* line);

// The forwarding route (a gateway entry, not the node gateway) of the line
// nearest the end of the file whose pattern admits the request, or the
// "direct" row when none does, when the request has no host with a
// dot-separated part, or without a forward file. Never null; the
// entry lives as long as the set of versions csp's request took.
const gateway_entry* find_forward_gateway(const parsed_request* request,
                                          connection_state* csp);

#endif  // MURK_FILTERS_FORWARD_H
