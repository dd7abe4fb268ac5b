// SOCKS4/4A connects. The exchange itself is not in yet: every call fails
// with EINVAL, which the handler reports as a domain it cannot reach.
#include "relay/socks4.h"

#include <cerrno>

int socks4_connect(const gateway_entry*, const parsed_request*, connection_state*) {
  errno = EINVAL;
  return -1;
}
