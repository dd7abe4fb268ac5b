// Bytes on a node connection: a buffered reader that takes bounded lines and
// raw bytes from the socket, whole sends that never raise SIGPIPE, and the
// closing handshake. No MWP knowledge lives here.
#ifndef MURK_NODE_WIRE_H
#define MURK_NODE_WIRE_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murknode {

enum class line_result { ok, end, too_long, failed };

// Reads a connection through a 64 KiB buffer. The node may read ahead of the
// message it parses: a client sends one message per connection. Not shared
// between threads. The socket stays owned by the caller and must outlive it.
class socket_reader {
 public:
  explicit socket_reader(int fd);

  // One line without its "\n". end: the peer closed (or the receive timed
  // out) before a line feed; too_long: more than limit bytes came without
  // one; failed: a receive error. *line is only valid for ok.
  line_result read_line(std::string* line, size_t limit);
  // Up to n bytes, buffered ones first: the count, 0 at end of stream, -1 on
  // a receive error (errno set).
  ssize_t read_some(char* destination, size_t n);

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last received byte
};

// Sends all of data; false when the peer went away or an error occurred.
bool send_all(int fd, std::string_view data);
// Sends the count buffers of iov whole, in order, in as few calls as the
// socket allows. iov is consumed (its entries are advanced).
bool send_vector(int fd, iovec* iov, size_t count);

// Ends the connection politely: no more sending, then whatever the peer still
// sends is read and dropped until it closes, discard_limit bytes have passed
// or wait_ms has elapsed, so the reply is not lost to a reset caused by
// unread bytes. The caller closes the socket afterwards.
void finish_connection(int fd, size_t discard_limit, int wait_ms);

}  // namespace murknode

#endif  // MURK_NODE_WIRE_H
