// The access control list: which outbound connections the relay may open, by
// the browser's address and the address and port connected to. Its loader
// reads the "aclfile" into a rule-file version (filters/loaders.h); connect_to
// (relay/conn.h) asks acl_denies before it creates a socket.
//
// Threads: the loader runs on the accept thread only; acl_denies runs on
// connection threads over the version their request took, which stays
// alive while the request holds it.
#ifndef MURK_FILTERS_ACL_H
#define MURK_FILTERS_ACL_H

#include <cstdint>
#include <vector>

#include "request/resolve.h"

struct connection_state;

// Values of acl_rule::action.
constexpr int16_t acl_permit = 1;
constexpr int16_t acl_deny = 2;

// One side of a rule or of a connection. Every address is held as IPv6, an
// IPv4 one as the IPv6 address that maps it (::ffff:a.b.c.d): a connection
// to a mapped address is one to the IPv4 address it maps, and meets the
// rules written for that. A rule written in IPv4 covers IPv4 addresses only
// (its bits count within the last 32), one written in IPv6 may cover both.
struct acl_address {
  uint64_t high = 0;       // the address's first 64 bits, host byte order
  uint64_t low = 0;        // its last 64; in a rule both already masked
  uint64_t mask_high = 0;  // the top bits that must agree; unused for a
  uint64_t mask_low = 0;   // connection
  int port = 0;            // 0: any
};

// A connection's side: an IPv4 address in host byte order, or one the
// resolver gave, with a port (0 for a browser's).
acl_address acl_ipv4_address(uint32_t host_order, int port);
acl_address acl_net_address(const net_address& address, int port);

// One line of the list.
struct acl_rule {
  acl_address source;
  acl_address destination;  // all zero without a destination: every one
  int16_t action = 0;
};

// The rules of one version in file order; the evaluation walks them from the
// end, so the matching line nearest the end of the file decides.
struct acl_rules {
  std::vector<acl_rule> rules;
};

// The loader of the "aclfile" directive: reloads the file when its state
// changed (stamp_of: the modification time to the nanosecond, or the size,
// as for the other rule files), making the new version the one in force.
// Returns 0, or -1 after its message on log_stream; any bad line fails the
// whole load.
int load_acl_rules();

// Parses one line (text is cut at its first "#", CR or LF, and split in
// place). An empty line adds nothing; otherwise the line's rule is appended
// to list. Returns 0, or -1 for a bad field count, address or action word
// (errno EINVAL, or the resolver's for a host that does not resolve); the
// rule is then not added.
int add_acl_line(char* line, acl_rules* list);

// Parses "host", "host:port", "host/bits" or "host:port/bits" (cutting text
// at "/" and ":") into address. host is dotted or a name resolved now to its
// first IPv4 address, and bits count within those 32; an empty host is
// 0.0.0.0. In brackets, "[addr]:port/bits", host is an IPv6 address and bits
// count within its 128. Returns 0, or -1 (errno EINVAL) for a non-digit after
// "/" or ":", bits out of range, a bracket not closed or followed by other
// than ":" or "/", no IPv6 address within, or a host that does not resolve
// (which writes its own line on log_stream; errno the resolver's, or
// EAFNOSUPPORT for a name with IPv6 addresses only). address
// is partly written on failure.
int parse_acl_address(char* text, acl_address* address);

// 0 when the connection from source to destination may be opened, 1 when the
// list csp's request took refuses it: the first matching rule decides, and
// with a list in force no match refuses. Without a list (or csp null): 0.
int acl_denies(const acl_address& source, const acl_address& destination,
               const connection_state* csp);

#endif  // MURK_FILTERS_ACL_H
