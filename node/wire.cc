// Bytes on a node connection: buffered line and byte reads, whole sends with
// MSG_NOSIGNAL (a vanished peer is an error result, never a signal), and the
// closing handshake.
#include "node/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace murknode {

namespace {

constexpr size_t reader_buffer_bytes = 64 * 1024;

}  // namespace

socket_reader::socket_reader(int fd) : fd_(fd), buffer_(reader_buffer_bytes) {}

line_result socket_reader::read_line(std::string* line, size_t limit) {
  // Keeps limit below the buffer size. Past the length check and the move to the front, at least
  // one byte is then free for recv; a zero-length recv would return 0 and look like a closed
  // connection.
  limit = std::min(limit, buffer_.size() - 1);
  size_t scanned = start_;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const void* feed = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (feed) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(feed) - begin);
      if (length > limit) return line_result::too_long;
      line->assign(begin, length);
      start_ += length + 1;
      return line_result::ok;
    }
    // Refuse before the line end arrives: an endless line never grows the
    // buffer past one limit.
    if (end_ - start_ > limit) return line_result::too_long;
    // Moves the unread bytes to the front so that all free space lies behind them. scanned then
    // skips what was already searched, so only new bytes are looked through for the line feed.
    if (start_ > 0) {
      std::memmove(buffer_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned = end_;
    ssize_t got;
    do {
      got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return line_result::end;
    if (got < 0) {
      // EAGAIN on a blocking socket means its receive timeout ran out, which is treated like a
      // peer that closed.
      return errno == EAGAIN || errno == EWOULDBLOCK ? line_result::end : line_result::failed;
    }
    end_ += static_cast<size_t>(got);
  }
}

// Buffered bytes are returned without topping up from the socket: with 10 buffered and n at 100
// the result is 10. Only an empty buffer leads to a recv, straight into destination.
ssize_t socket_reader::read_some(char* destination, size_t n) {
  if (n == 0) return 0;
  if (start_ < end_) {
    const size_t take = std::min(n, end_ - start_);
    std::memcpy(destination, buffer_.data() + start_, take);
    start_ += take;
    return static_cast<ssize_t>(take);
  }
  ssize_t got;
  do {
    got = ::recv(fd_, destination, n, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool send_vector(int fd, iovec* iov, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    // sendmsg rejects more than IOV_MAX entries, so a longer list goes out over several rounds.
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto left = static_cast<size_t>(sent);
    // Drops the entries sent whole, then trims the one cut short. With buffers of 10 and 20 bytes
    // and 15 sent, the first is dropped and the second starts 5 bytes later with 15 left.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (left > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

void finish_connection(int fd, size_t discard_limit, int wait_ms) {
  ::shutdown(fd, SHUT_WR);
  // One deadline covers the whole drain, so a peer that keeps sending small pieces cannot prolong
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<char> sink(16 * 1024);
  size_t discarded = 0;
  while (discarded < discard_limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, where a negative timeout would wait without end.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, sink.data(), sink.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    discarded += static_cast<size_t>(got);
  }
}

}  // namespace murknode
