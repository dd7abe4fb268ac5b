// Large-key streaming: the body of an open key (not a split file) goes from
// the node to the browser, through a reader thread when the key is large.
// Runs on the connection thread of the request; the handler makes the head,
// which goes out from here.
#ifndef MURK_GATEWAY_STREAM_H
#define MURK_GATEWAY_STREAM_H

#include <cstdint>
#include <string_view>

#include "nodelib/mwp.h"

// Sends head (an answer head with its gateway-header lines already in, as
// with_gateway_headers makes it) and then the data of
// the key open for reading on handle to client_socket, in order, until the
// node's data ends or a send fails (the browser went away; the rest is then
// not read). A small key's head goes out in one send with its first data. A
// key of 1 MiB or more is read by a second thread while this one sends, and
// streamed on this thread alone when no thread can be had; the reader is
// joined before returning, so the caller may close the key at once. Returns
// the data bytes sent (0 when the head could not be sent). Never closes the
// socket.
int64_t stream_key(mwp::NodeHandle* handle, int client_socket, std::string_view head);

#endif  // MURK_GATEWAY_STREAM_H
