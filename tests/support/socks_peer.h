// Test support: a scripted SOCKS4/4A server. It records the connect request
// of every connection byte for byte, answers with the script's reply bytes
// (whatever they are: short, long, a refusal), and then either holds the
// connection until the client closes, or plays the target web server with a
// fixed answer to the request that follows, or closes.
#ifndef MURK_TESTS_SUPPORT_SOCKS_PEER_H
#define MURK_TESTS_SUPPORT_SOCKS_PEER_H

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/net.h"

namespace murk_test {

struct SocksScript {
  SocksScript(std::string reply_bytes, bool answers = true, std::string answer_text = "")
      : reply(std::move(reply_bytes)), answer(answers), http_answer(std::move(answer_text)) {}
  std::string reply;        // sent once the request is in
  bool answer;              // false: send nothing, wait for the client to close
  std::string http_answer;  // sent after the request that follows the reply
};

// A reply of 8 bytes with the given code.
inline std::string socks_reply(int code) {
  std::string reply(8, '\0');
  reply[1] = static_cast<char>(code);
  return reply;
}

class SocksPeer {
 public:
  explicit SocksPeer(SocksScript script)
      : script_(std::move(script)),
        peer_([this](int fd, int) { serve(fd); }) {}
  int port() const { return peer_.port(); }
  int connections() const { return peer_.connections(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  // What came after the granted reply (the request for the target).
  std::vector<std::string> forwarded() {
    std::lock_guard<std::mutex> hold(mutex_);
    return forwarded_;
  }

 private:
  // The 8 fixed bytes, the user id to its NUL, and for an address 0.0.0.x
  // (x not 0) the name to its NUL.
  static std::string read_socks_request(int fd) {
    std::string request = recv_exactly(fd, 8, std::chrono::seconds(5));
    if (request.size() < 8) return request;
    const bool named = request[4] == 0 && request[5] == 0 && request[6] == 0 &&
                       request[7] != 0;
    for (int texts = named ? 2 : 1; texts > 0 && request.size() < 1024;) {
      const std::string byte = recv_exactly(fd, 1, std::chrono::seconds(5));
      if (byte.empty()) break;
      request += byte;
      if (byte[0] == '\0') --texts;
    }
    return request;
  }

  void serve(int fd) {
    const std::string request = read_socks_request(fd);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    if (!script_.answer) {
      recv_until_close(fd, std::chrono::seconds(10));
      return;
    }
    send_all(fd, script_.reply);
    if (script_.http_answer.empty()) return;
    std::string forwarded;
    while (forwarded.find("\r\n\r\n") == std::string::npos && forwarded.size() < 65536) {
      const std::string piece = recv_exactly(fd, 1, std::chrono::seconds(5));
      if (piece.empty()) break;
      forwarded += piece;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      forwarded_.push_back(forwarded);
    }
    send_all(fd, script_.http_answer);
  }

  const SocksScript script_;
  std::mutex mutex_;  // guards requests_ and forwarded_
  std::vector<std::string> requests_;
  std::vector<std::string> forwarded_;
  ScriptedPeer peer_;  // last: its threads stop before the rest goes
};

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_SOCKS_PEER_H
