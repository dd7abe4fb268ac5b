// The pipe through which a key's body goes from the node socket to the
// browser's without being copied through this process: the node library
// splices data into it (mwpSpliceKey) and it is passed on to the browser
// with splice(2). Used by one thread: two threads on one pipe take turns on
// its lock, and spin while they wait.
#ifndef MURK_GATEWAY_SPLICE_PIPE_H
#define MURK_GATEWAY_SPLICE_PIPE_H

#include <csignal>
#include <cstdint>

#include "base/unique_fd.h"

// How a pass_on ended.
enum class pass_result {
  sent,          // all of it went to the browser
  browser_gone,  // a send failed or timed out (the browser left or stopped)
  // The browser socket takes no splices: the bytes were sent by copy; the
  // rest of the body should go the ordinary way.
  copied,
};

class splice_pipe {
 public:
  splice_pipe() = default;
  splice_pipe(const splice_pipe&) = delete;
  splice_pipe& operator=(const splice_pipe&) = delete;

  // Makes the pipe, as large as the system lets it be up to a limit, with
  // ends that never wait. false (errno set) when no pipe can be had.
  bool open();

  // The write end, for the node library.
  int input() const { return into_.get(); }

  // Sends the bytes bytes just put in (all the pipe holds) to socket. Waits
  // for the browser up to the socket's send bound.
  pass_result pass_on(int socket, int bytes);
  // Data bytes sent to the browser so far.
  int64_t sent() const { return sent_; }

 private:
  pass_result copy_out(int socket, int bytes);

  base::unique_fd from_;  // the read end
  base::unique_fd into_;  // the write end
  int64_t sent_ = 0;
};

// A splice into a socket the peer has closed raises SIGPIPE, which no flag
// turns off as MSG_NOSIGNAL does for send: while one of these lives, SIGPIPE
// is held back on this thread, and one raised meanwhile is taken away
// unseen when it goes.
class sigpipe_hold {
 public:
  sigpipe_hold();
  ~sigpipe_hold();
  sigpipe_hold(const sigpipe_hold&) = delete;
  sigpipe_hold& operator=(const sigpipe_hold&) = delete;

 private:
  sigset_t before_;
  bool held_ = false;  // SIGPIPE was not already held back
};

#endif  // MURK_GATEWAY_SPLICE_PIPE_H
