// The splice pipe: non-blocking at both ends, so that no wait is on the pipe
// itself (the node library waits on the node socket with its deadlines, the
// browser's sends on its send bound), and emptied after every fill.
#include "gateway/splice_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "gateway/send.h"

namespace {

// The pipe is asked for this size (the kernel's default is 64 KiB, 16 page
// slots): a spliced piece of socket buffers may take a slot for part of a
// page, and a piece ends where the pipe is full.
constexpr int pipe_bytes_wanted = 1 << 20;
// Bytes copied at a time when the browser socket takes no splices.
constexpr size_t copy_piece_bytes = 65536;

}  // namespace

bool splice_pipe::open() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  from_.reset(ends[0]);
  into_.reset(ends[1]);
  // A smaller pipe only means more calls per megabyte.
  ::fcntl(into_.get(), F_SETPIPE_SZ, pipe_bytes_wanted);
  sent_ = 0;
  return true;
}

pass_result splice_pipe::pass_on(int socket, int bytes) {
  while (bytes > 0) {
    const ssize_t n = ::splice(from_.get(), nullptr, socket, nullptr,
                               static_cast<size_t>(bytes), SPLICE_F_MOVE);
    if (n > 0) {
      bytes -= static_cast<int>(n);
      sent_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing went: a socket that takes no splices still takes sends.
    if (n < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return copy_out(socket, bytes);
    // EAGAIN: the send bound passed with the browser taking nothing; EPIPE,
    // ECONNRESET: it left.
    return pass_result::browser_gone;
  }
  return pass_result::sent;
}

pass_result splice_pipe::copy_out(int socket, int bytes) {
  std::string piece(std::min(copy_piece_bytes, static_cast<size_t>(bytes)), '\0');
  while (bytes > 0) {
    const ssize_t n =
        ::read(from_.get(), piece.data(), std::min(piece.size(), static_cast<size_t>(bytes)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pass_result::browser_gone;
    if (send_piece(socket, std::string_view(piece.data(), static_cast<size_t>(n))) < 0) {
      return pass_result::browser_gone;
    }
    bytes -= static_cast<int>(n);
    sent_ += n;
  }
  return pass_result::copied;
}

sigpipe_hold::sigpipe_hold() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &before_) != 0) return;
  held_ = sigismember(&before_, SIGPIPE) == 0;
}

sigpipe_hold::~sigpipe_hold() {
  if (!held_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  // A SIGPIPE pending here is the one a splice or write raised on this
  // thread while it was held back; left pending, it would strike once the
  // mask is restored.
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec at_once{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &at_once) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}
