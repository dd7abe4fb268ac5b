// The gateway request handler: the gateway page, robots.txt, the web-blocking
// switches, and keys fetched from the node and streamed to the browser.
#ifndef MURK_GATEWAY_SERVE_H
#define MURK_GATEWAY_SERVE_H

// Stores the gateway's copy of the gateway page path. Called once by start-up.
void set_gateway_page(const char* path);

// Answers one gateway request completely. Returns 0, or -1 after a 404 page.
int gateway_serve(const char* host_copy, char* path, const char* header_text,
                  int client_socket);

// Writes the 404 page and prints "404: name" on standard output.
void send_not_found(int client_socket, const char* name);

#endif  // MURK_GATEWAY_SERVE_H
