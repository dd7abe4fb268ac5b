// The gateway's node handles: the library's, with the gateway's hops-to-live.
#include "gateway/node_handle.h"

#include "gateway/settings.h"

mwp::MwpHandle new_gateway_handle() {
  mwp::MwpHandle handle = mwp::mwpCreateHandle();
  mwp::mwpSetHopsToLive(handle.get(), gateway_hops_to_live);
  return handle;
}
