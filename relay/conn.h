// The relay's thin layer over TCP: the byte-moving primitives and the
// outbound connect with its access-list check, over IPv6 and IPv4 (the
// resolver it uses is request/resolve.h).
// Every call stands alone and keeps no state: any thread may call any of
// them. None prints, except the debug copy of write_socket.
#ifndef MURK_RELAY_CONN_H
#define MURK_RELAY_CONN_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "request/resolve.h"  // resolve_host, for every caller of connect_to

struct connection_state;
struct gateway_entry;
struct parsed_request;

// How long a connect may take to complete, all its attempts together.
constexpr int connect_wait_ms = 30000;
// A name's next address is tried this long after the attempt before it
// started, when that one has neither connected nor failed by then: a server
// whose first address does not answer (an IPv6 route that drops everything)
// is reached on its next one without waiting out the whole deadline, and one
// that answers in time costs nothing more than its own connect.
constexpr int connect_attempt_delay_ms = 250;
// At most this many attempts are open at once; a further address waits for
// one of them to fail. The connection's pipe pair is opened only after the
// connect, so the attempts stay within the descriptors a browser connection
// is counted for (relay/limits.h).
constexpr int connect_attempts_open_max = 2;

// size <= 0: 0 without a call. Else one receive of at most size bytes: the
// count, 0 at end of stream, negative with errno on error.
int read_socket(int socket, char* buffer, int size);
// length <= 0: 0 without a call. Else one send: the count sent, negative on
// error; callers treat any count other than length as a failed write. With
// debug bit 16 the bytes are first copied to log_stream. Never raises SIGPIPE.
int write_socket(int socket, const char* bytes, int length);
// As write_socket for first followed by second, in one send: a head and
// the body bytes behind it leave together. The count sent of both.
int write_socket_parts(int socket, std::string_view first, std::string_view second);
void close_socket(int socket);
// One receive of at most size bytes from socket straight into the end of
// csp's input buffer (the consumed part dropped first): as read_socket.
// waiting false: a socket with nothing to read says -1 with EAGAIN at once.
int iob_receive(int socket, connection_state* csp, int size, bool waiting);
// Sends the unread bytes of csp's input buffer with write_socket and empties
// the buffer. Returns the send's result, or 0 when nothing was buffered.
int iob_flush(int socket, connection_state* csp);

// Connects to host:port for the browser of csp (csp may be null: no access
// list). Every address the host resolves to is asked of the access list, and
// the ones it permits are tried in the resolver's order as connect_first
// does, within connect_wait_ms. Returns the socket (blocking, TCP_NODELAY
// set), or -1 with errno: EINVAL when the host is empty or does not resolve,
// ERANGE for a port outside 1..65535, EPERM when the access list refuses
// every address (nothing is attempted then), else as connect_first. Blocks.
int connect_to(const char* host, int port, connection_state* csp);

// Connects to port at one of addresses, tried in order: the next is started
// attempt_delay_ms after the one before it, or at once when that one failed,
// with at most connect_attempts_open_max in progress together; the first to
// connect wins and the others are closed. Returns the socket (blocking,
// TCP_NODELAY set), or -1 with errno: the last failed attempt's error when
// every one failed, ETIMEDOUT when wait_ms passed first, EINVAL for no
// addresses. Runs on the calling thread.
int connect_first(const std::vector<net_address>& addresses, int port, int wait_ms,
                  int attempt_delay_ms);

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
  bool is_open() const { return read_end_ >= 0; }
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
