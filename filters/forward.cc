// Forward file lookup. No forward file is read yet: every request goes
// directly.
#include "filters/forward.h"

#include "request/gateways.h"

const gateway_entry* find_forward_gateway(const parsed_request*, connection_state*) {
  return default_gateway();
}
