// The gateway's node handles: made by the node library with the gateway's
// hops-to-live, and given back to it with their key closed first.
#include "gateway/node_handle.h"

#include "gateway/settings.h"

void gateway_handle_release::operator()(mwp::NodeHandle* handle) const {
  if (handle == nullptr) return;
  if (handle->openMode != 0) mwp::mwpCloseKey(handle);
  mwp::mwpDestroyHandle(handle);
}

gateway_handle new_gateway_handle() {
  return gateway_handle(mwp::mwpSetHopsToLive(mwp::mwpCreateHandle(), gateway_hops_to_live));
}
