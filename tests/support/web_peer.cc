// Test support: the web peer and the reading of one HTTP request.
#include "tests/support/web_peer.h"

#include <utility>

namespace murk_test {

std::string read_request(int fd) {
  std::string request;
  size_t end = std::string::npos;
  // After the loop, end is where the empty line's CR LF CR LF begins, which bounds the header
  // search below.
  while ((end = request.find("\r\n\r\n")) == std::string::npos) {
    const std::string piece = recv_exactly(fd, 1, 5s);
    if (piece.empty()) return request;
    request += piece;
  }
  size_t length = 0;
  const size_t at = request.find("Content-Length: ");
  if (at != std::string::npos && at < end) {
    // 16 is the length of "Content-Length: "; stoul stops at the CR, so "Content-Length: 5\r\n"
    // gives 5.
    length = std::stoul(request.substr(at + 16));
  }
  request += recv_exactly(fd, length, 5s);
  return request;
}

WebPeer::WebPeer(Answer answer, bool read_http, const std::string& host, int port,
                 ScriptedPeer::Serving serving)
    : answer_(std::move(answer)),
      read_http_(read_http),
      peer_([this](int fd, int) { serve(fd); }, host, port, serving) {}

std::vector<std::string> WebPeer::requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

void WebPeer::serve(int fd) {
  const std::string request = read_http_ ? read_request(fd) : std::string();
  {
    // Recorded before answering, so a client holding its answer finds its request in requests().
    // The lock ends before answer_ runs, so a slow handler blocks no other connection's recording.
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(request);
  }
  answer_(fd, request);
}

WebPeer::Answer answer_with(std::string text) {
  // The closure owns text, so it outlives this call.
  return [text = std::move(text)](int fd, const std::string&) { send_all(fd, text); };
}

}  // namespace murk_test
