// Access control. No list is read yet: every connection is permitted.
#include "filters/acl.h"

int acl_denies(const acl_address&, const acl_address&, const connection_state*) {
  return 0;
}
