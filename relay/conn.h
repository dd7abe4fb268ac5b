// The relay's thin layer over TCP: the byte-moving primitives and the
// outbound connect with its access-list check (the resolver it uses is
// request/resolve.h). IPv4 only.
// Every call stands alone and keeps no state: any thread may call any of
// them. None prints, except the debug copy of write_socket.
#ifndef MURK_RELAY_CONN_H
#define MURK_RELAY_CONN_H

#include <cstdint>

#include "request/resolve.h"  // resolve_host, for every caller of connect_to

struct connection_state;
struct gateway_entry;
struct parsed_request;

// How long a connect in progress may take to complete.
constexpr int connect_wait_ms = 30000;

// size <= 0: 0 without a call. Else one receive of at most size bytes: the
// count, 0 at end of stream, negative with errno on error.
int read_socket(int socket, char* buffer, int size);
// length <= 0: 0 without a call. Else one send: the count sent, negative on
// error; callers treat any count other than length as a failed write. With
// debug bit 16 the bytes are first copied to log_stream. Never raises SIGPIPE.
int write_socket(int socket, const char* bytes, int length);
void close_socket(int socket);
// Sends the unread bytes of csp's input buffer with write_socket and empties
// the buffer. Returns the send's result, or 0 when nothing was buffered.
int iob_flush(int socket, connection_state* csp);

// Connects to host:port for the browser of csp (csp may be null: no access
// list). Returns the socket (TCP_NODELAY set), or -1 with errno: EINVAL when
// the host is empty or does not resolve, ERANGE for a port outside 1..65535,
// EPERM when the access list refuses (nothing is attempted then), else the
// failed call's error. Blocks.
int connect_to(const char* host, int port, connection_state* csp);

// The "direct" gateway's connect: to the entry's forward_host:forward_port
// when it has one, else to the request's host:port. As connect_to.
int connect_direct(const gateway_entry* gateway, const parsed_request* request,
                   connection_state* csp);

// A kernel pipe through which a relay piece passes from one socket to the
// other: the kernel hands the pages on instead of copying every byte into the
// process and out again. One piece at a time: fill, then drain it all.
class piece_pipe {
 public:
  piece_pipe() = default;
  ~piece_pipe();
  piece_pipe(const piece_pipe&) = delete;
  piece_pipe& operator=(const piece_pipe&) = delete;

  // False, with errno, when no pipe can be had (callers copy instead).
  bool open();
  // One receive of at most size bytes (at most the pipe's capacity) from
  // socket into the empty pipe: the count, negative with errno on error, or
  // 0 at end of stream and also where the peer's urgent byte lies next (the
  // kernel does not splice past it; an ordinary receive skips it).
  int fill(int socket, int size);
  // Sends the count bytes the pipe holds to socket. Returns count, or less
  // (with errno) when the send failed; what is left is then lost.
  int drain(int socket, int count);

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

#endif  // MURK_RELAY_CONN_H
