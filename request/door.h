// Which of murkgate's listeners a browser connection came through. The door
// decides what the router may do with a request: the Murkway port serves the
// gateway and (with web blocking off) the ordinary web; the relay door only
// relays the web; the unix socket of the confined browser only serves the
// gateway.
#ifndef MURK_REQUEST_DOOR_H
#define MURK_REQUEST_DOOR_H

enum class browser_door {
  murkway_port,  // the browse port: gateway, and the web while blocking is off
  relay_port,    // "relay-port": the web with every filter, never the gateway
  unix_socket,   // "listen-socket": the gateway, never the web
};

#endif  // MURK_REQUEST_DOOR_H
