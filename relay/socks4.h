// The client side of the SOCKS4 and SOCKS4A connect exchange: the connect
// function of the gateway table's socks rows. Which row a request gets is the
// forward file's business (filters/forward.h); the access list is asked about
// the SOCKS server only, through connect_to: what the server then connects
// to is its own policy.
#ifndef MURK_RELAY_SOCKS4_H
#define MURK_RELAY_SOCKS4_H

#include "request/gateways.h"

struct connection_state;
struct parsed_request;

// How long the SOCKS server may take to answer the connect request once it
// has it: a server that accepts and never answers would hold the connection
// thread for good.
constexpr int socks_reply_wait_ms = 30000;
// A connect request never exceeds this; a SOCKS4A name that would make it
// longer is refused before anything is sent.
constexpr int socks_request_max_bytes = 512;

// SOCKS4 reply codes (the reply's second byte).
constexpr int socks_granted = 90;
constexpr int socks_rejected = 91;
constexpr int socks_no_identd = 92;
constexpr int socks_identd_mismatch = 93;

// Connects through gateway's SOCKS server (socks_host:socks_port) to the
// entry's forward proxy when it has one, else to the request's host and port.
// SOCKS4 sends the target's first IPv4 address as resolved here (a name that
// does not resolve goes out as 255.255.255.255, which the server refuses);
// SOCKS4A sends the name for the server to resolve. Returns the socket leading to the
// target, or -1 with errno:
//   EINVAL  the entry has no SOCKS host or no port above 0, the SOCKS4A name
//           is too long, or the server refused (code 91);
//   ERANGE  the target port is outside 1..65535;
//   EAFNOSUPPORT  the target is an IPv6 address, or (SOCKS4) a name with
//           IPv6 addresses only: the protocol has no IPv6;
//   EACCES  refused for identd reasons (codes 92 and 93);
//   ENOENT  refused with any other code;
//   ETIMEDOUT  no reply within socks_reply_wait_ms;
//   EPROTO  a reply of other than 8 bytes, or none before the server closed;
//   EIO     a short send of the request;
//   else connect_to's error (EPERM: the access list refused the SOCKS
//   server) or the failed send's or receive's.
// Nothing is sent for a bad entry or target. The socket is closed on every
// failure after it was opened. With debug bit 2 each failure is traced on
// log_stream. Blocks; call on the request's connection thread.
int socks4_connect(const gateway_entry* gateway, const parsed_request* request,
                   connection_state* csp);

// socks4_connect with another reply wait, for tests that must not wait the
// full time.
int socks4_connect_waiting(const gateway_entry* gateway,
                           const parsed_request* request, connection_state* csp,
                           int reply_wait_ms);

#endif  // MURK_RELAY_SOCKS4_H
