// (to be written)
#include "relay/proxy.h"

#include <unistd.h>

void proxy_server_main(int) {
  for (;;) pause();
}
