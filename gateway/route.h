// Node request routing: decides whether a browser request belongs to the node
// gateway, to the retired pseudo-DNS scheme or to the ordinary web (refused
// while web blocking is on). Runs on each connection thread; keeps no state.
#ifndef MURK_GATEWAY_ROUTE_H
#define MURK_GATEWAY_ROUTE_H

// host: the request's host without port, or null; port: its port (0 without
// host); path: the path without its leading "/", decoded in place here (the
// caller keeps the decoded text); header_text: the filtered client header
// block or null; client_socket: written to, never read or closed.
// Returns 1 when a complete response was written, 0 to let the relay go on.
int gateway_route(const char* host, int port, char* path,
                  const char* header_text, int client_socket);

// Decodes %xx escapes in place ("+" stays). Never reads past the end.
void unescape_in_place(char* text);

#endif  // MURK_GATEWAY_ROUTE_H
