// The host name resolver, below everything that connects (the relay) or names
// addresses in its rules (the access list). IPv4 only; keeps no state, so any
// thread may call it.
#ifndef MURK_REQUEST_RESOLVE_H
#define MURK_REQUEST_RESOLVE_H

#include <cstdint>

// The resolver's failure value (all bits set).
constexpr uint32_t resolve_failed = 0xFFFFFFFFu;

// The IPv4 address of name in network byte order: 0 for null or empty text,
// a dotted address without lookup, else the resolver's first IPv4 address.
// resolve_failed with errno EINVAL when the name does not resolve, or
// EPROTOTYPE when it resolves to no IPv4 address. Blocks on a lookup.
uint32_t resolve_host(const char* name);

#endif  // MURK_REQUEST_RESOLVE_H
