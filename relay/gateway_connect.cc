// The gateway rows' connect functions.
#include "relay/gateway_connect.h"

#include "relay/conn.h"
#include "relay/socks4.h"

gateway_connect connect_function(const gateway_entry* gateway) {
  switch (gateway->socks_type) {
    case socks_4:
    case socks_4a:
      return socks4_connect;
    default:
      return connect_direct;
  }
}
