// The host name resolver, below everything that connects (the relay) or names
// addresses in its rules (the access list). Keeps no state, so any thread may
// call it.
#ifndef MURK_REQUEST_RESOLVE_H
#define MURK_REQUEST_RESOLVE_H

#include <cstdint>
#include <vector>

// One address a name resolved to.
struct net_address {
  bool ipv6 = false;
  // Network byte order: an IPv4 address in the first four bytes.
  uint8_t bytes[16] = {};

  bool operator==(const net_address&) const = default;
};

// The resolver's failure value (all bits set).
constexpr uint32_t resolve_failed = 0xFFFFFFFFu;

// Whether name is an IPv6 address, in brackets as a URI writes it
// ("[2001:db8::1]") or without; *address (when not null) is then filled.
bool ipv6_literal(const char* name, net_address* address = nullptr);

// Every address of name, in the order the system's resolver gives them (its
// address selection puts the preferred first), each once. A dotted IPv4
// address (any spelling inet_addr takes) or an IPv6 address, in brackets or
// without, is itself, without lookup. Returns 0 with at least one address,
// or -1 with errno EINVAL when name is null, empty or does not resolve.
// Blocks on a lookup.
int resolve_addresses(const char* name, std::vector<net_address>* addresses);

// The IPv4 address of name in network byte order: 0 for null or empty text,
// a dotted address without lookup, else the first IPv4 address among
// resolve_addresses'. resolve_failed with errno EINVAL when the name does not
// resolve (255.255.255.255, the failure value, included), or EPROTOTYPE when
// it resolves to no IPv4 address. Blocks on a
// lookup. For what can only be IPv4: the browser port, SOCKS4's target, an
// access-list host written without brackets.
uint32_t resolve_host(const char* name);

#endif  // MURK_REQUEST_RESOLVE_H
