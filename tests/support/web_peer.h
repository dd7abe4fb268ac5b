// Test support: a web server on a loopback listener (the ordinary web behind
// the relay) that records the request of every connection and answers
// through a handler, and the reading of one HTTP request.
#ifndef MURK_TESTS_SUPPORT_WEB_PEER_H
#define MURK_TESTS_SUPPORT_WEB_PEER_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/net.h"

namespace murk_test {

// Reads one HTTP request from fd: the header block to its empty CR LF line,
// then Content-Length bytes of body, each within 5 s; what came when the
// client stopped short. Byte by byte up to the body, so a request that
// follows on the same connection stays unread.
std::string read_request(int fd);

class WebPeer {
 public:
  // Answers one connection; request is what came, "" when not read.
  using Answer = std::function<void(int fd, const std::string& request)>;
  // Listens on host:port (port 0: one the kernel picks). With read_http the
  // request is read (read_request) and recorded before answer runs;
  // without, answer reads for itself and "" is recorded.
  explicit WebPeer(Answer answer, bool read_http = true, const std::string& host = "127.0.0.2",
                   int port = 0,
                   ScriptedPeer::Serving serving = ScriptedPeer::Serving::thread_each);
  bool listening() const { return peer_.listening(); }
  int port() const { return peer_.port(); }
  int connections() const { return peer_.connections(); }
  std::vector<std::string> requests();

 private:
  void serve(int fd);
  const Answer answer_;
  const bool read_http_;
  std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  ScriptedPeer peer_;  // last: its threads use the members above
};

// An answer that sends text whatever the request.
WebPeer::Answer answer_with(std::string text);

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_WEB_PEER_H
