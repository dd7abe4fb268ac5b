// The authority of a request line split into host and port: "host",
// "host:port", and for an IPv6 server "[addr]" or "[addr]:port".
#ifndef MURK_REQUEST_HOST_PORT_H
#define MURK_REQUEST_HOST_PORT_H

#include <optional>
#include <string>

// Sets *host and *port from host_port:
// - "[addr]", "[addr]:" or "[addr]:port" (digits only), addr an IPv6
//   address: host "[addr]", brackets kept, as a URI's host is written (so
//   that whoever puts host and port together again gets an address that
//   reads one way; the resolver takes it so);
// - otherwise split at ":" with empty fields dropped: one field is the host
//   (brackets around anything else stay in it, and it does not resolve), two
//   are the host and port, more name no host (none, port 0).
// The port is 80 when none is written, else its decimal value as far as
// digits go (0 without any, which the connect refuses).
void split_host_port(const std::string& host_port, std::optional<std::string>* host,
                     int* port);

#endif  // MURK_REQUEST_HOST_PORT_H
