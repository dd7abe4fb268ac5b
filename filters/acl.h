// The access control list's evaluation: which outbound connections the relay
// may open, by the browser's address and the address and port connected to.
#ifndef MURK_FILTERS_ACL_H
#define MURK_FILTERS_ACL_H

#include <cstdint>

struct connection_state;

// One side of a rule or of a connection.
struct acl_address {
  uint32_t addr = 0;  // host byte order
  uint32_t mask = 0;  // unused for a connection's side
  int port = 0;       // 0: any
};

// 0 when the connection from source to destination may be opened, 1 when
// the list in force for csp refuses it. Without a list: 0.
int acl_denies(const acl_address& source, const acl_address& destination,
               const connection_state* csp);

#endif  // MURK_FILTERS_ACL_H
