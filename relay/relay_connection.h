// The connection handler: the requests of a browser connection, from the
// first byte to the end of the last reply. Runs on the connection's own
// thread.
#ifndef MURK_RELAY_RELAY_CONNECTION_H
#define MURK_RELAY_RELAY_CONNECTION_H

#include <cstddef>

#include "relay/relay_pages.h"
#include "request/parsers.h"

// Body bytes move in pieces of at most this size, each written before the
// next is read. Measured on loopback (bench/README.md): 512-byte pieces cap a
// download at about a tenth of the direct rate and 64 KiB pieces at about
// half of it when copied through the process; passed through a pipe (the
// default unless debug bit 16 wants the bytes) 64 KiB pieces reach about
// three quarters. A pipe holds 64 KiB, so larger pieces gain nothing.
// Request rates and memory do not change with the size: the piece is
// allocated only for a body that takes more reads than its head's, and heads
// are read straight into the input buffer. Bench builds may override it.
#ifdef MURK_RELAY_PIECE_BYTES
constexpr size_t relay_piece_bytes = MURK_RELAY_PIECE_BYTES;
#else
constexpr size_t relay_piece_bytes = 64 * 1024;
#endif

// Reads and parses the request, filters the browser's headers, offers the
// request to the node gateway, runs the URL filters, connects (directly or
// through the forwarding gateway), sends the request and relays both
// directions until the answer ends or one side closes. A kept connection
// (relay/keepalive.h) then waits for the next request, which goes through
// all of that on its own. On return the browser has its answers or the
// connection broke; csp->server_socket holds the outbound socket, if one
// was opened. The caller closes both sockets (the record's owners would
// anyway, when it is released).
void relay_connection(connection_state* csp);

#endif  // MURK_RELAY_RELAY_CONNECTION_H
