// Plays both ends of one relayed request: a browser whose header lines (and
// any body, or a pipelined request) come from the input, asking a web server
// on 127.0.0.2 that answers with the rest of the input and closes. The input
// is the browser's part, two NUL bytes, then the server's; a browser part
// that begins with "POST " or "HEAD " asks with that method instead of GET.
// One that then begins with "KEEP " asks to keep its connection, and once
// the relay waits for its next request sends a second one, for "/second",
// which must reach the server as a request of its own.
// The relay must end; a request it refused as malformed must not have
// reached the server; the request the server got must begin with a header
// block whose every line ends in CR LF, spelled as a recipient must accept
// it, without the browser's proxy credentials or Forwarded and Via lines;
// an answer the browser got that carries the relay's header block must have
// its empty line only where the block ends, and no more body than the
// server's framing declared.
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/support.h"
#include "gateway/blocking.h"
#include "relay/keepalive.h"
#include "relay/limits.h"
#include "request/settings.h"
#include "relay/relay_connection.h"
#include "request/framing.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/ssplit.h"
#include "tests/support/net.h"

namespace {

// A web server on 127.0.0.2 (the kit's scripted peer, one connection at a
// time) that reads a request's header block, sends the answer set for the
// input and closes.
struct web_server {
  std::mutex mutex;
  std::string answer;    // what it sends once the request's header block came
  std::string received;  // the request, as far as it came
  std::atomic<int> served{0};
  std::unique_ptr<murk_test::ScriptedPeer> peer;

  int port() const { return peer->port(); }

  void start() {
    // Not on the gateway's own port, which would take the request.
    do {
      peer = std::make_unique<murk_test::ScriptedPeer>(
          [this](int fd, int) { serve(fd); }, "127.0.0.2", 0,
          murk_test::ScriptedPeer::Serving::in_turn);
    } while (peer->port() == 8888);
    if (!peer->listening()) __builtin_trap();
  }

  void serve(int fd) {
    std::string answer_now;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer_now = answer;
    }
    const std::string got = murk_test::recv_until(fd, "\r\n\r\n", std::chrono::seconds(2));
    if (!answer_now.empty()) murk_test::send_all(fd, answer_now);
    {
      std::lock_guard<std::mutex> lock(mutex);
      received = got;
    }
    served.fetch_add(1);
  }
};

void require_crlf_lines(std::string_view block) {
  for (size_t at = block.find('\n'); at != std::string_view::npos; at = block.find('\n', at + 1)) {
    fuzz::require(at > 0 && block[at - 1] == '\r');
  }
}

// The lines of a header block (its empty line excluded) as a text list.
text_list lines_of(std::string_view block) {
  text_list lines;
  size_t start = 0;
  for (size_t at = block.find("\r\n"); at != std::string_view::npos && at > start;
       at = block.find("\r\n", start)) {
    text_list_append(&lines, std::string(block.substr(start, at - start)));
    start = at + 2;
  }
  return lines;
}

bool starts_nocase(const std::string& line, const char* name) {
  return strncmp_nocase(line.c_str(), name, std::strlen(name)) == 0;
}

// The request the server got: well spelled, and without what only the
// relay or a proxy before it may read.
void require_clean_request(std::string_view head) {
  const text_list lines = lines_of(head);
  for (size_t i = 1; i < lines.items.size(); ++i) {
    const std::string& line = *lines.items[i];
    fuzz::require(!is_malformed_request_line(line));
    for (const char* name : {"proxy-authorization:", "forwarded:", "via:"}) {
      fuzz::require(!starts_nocase(line, name));
    }
  }
}

// The body the browser got is no longer than the server's answer declared.
void require_declared_body(std::string_view server_answer, std::string_view method,
                           std::string_view relayed_body) {
  const size_t end = server_answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  // Only plain blocks have a simple reference: lines ended by CR LF, no NUL
  // or other CR inside them (the relay cuts a line there), and a final
  // status (after an interim one the next block decides).
  const std::string_view head = server_answer.substr(0, end + 2);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return;
    if (head[i] == '\r' && head[i + 1] != '\n') return;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return;
  }
  if (head.size() > 9 && head.starts_with("HTTP/") && head.find(" 1") == head.find(' ')) return;
  text_list lines = lines_of(head);
  mend_answer_lines(&lines);
  const answer_framing framing = response_body_framing(lines, method);
  if (framing.body.kind == body_kind::none) fuzz::require(relayed_body.empty());
  if (framing.body.kind == body_kind::length) {
    fuzz::require(relayed_body.size() <= framing.body.length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static web_server* server = [] {
    std::signal(SIGPIPE, SIG_IGN);
    auto* s = new web_server;
    s->start();
    return s;
  }();
  fuzz::quiet_logs();
  set_web_blocking(0);
  static const bool installed = [] {
    auto record = std::make_shared<relay_settings>();
    record->header_timeout_s = 2;
    record->server_idle_timeout_s = 2;
    // Kept only when the input asks; the second request then closes.
    record->client_keepalive_timeout_s = 2;
    install_relay_settings(std::move(record));
    return true;
  }();
  (void)installed;

  const std::string_view input(reinterpret_cast<const char*>(data), std::min<size_t>(size, 60000));
  const size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view server_part =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 2);
  std::string_view browser_part = input.substr(0, split);
  std::string method = "GET";
  if (browser_part.starts_with("POST ") || browser_part.starts_with("HEAD ")) {
    method = std::string(browser_part.substr(0, 4));
    browser_part.remove_prefix(5);
  }
  const bool keep = browser_part.starts_with("KEEP ");
  if (keep) browser_part.remove_prefix(5);
  const std::string origin = "http://127.0.0.2:" + std::to_string(server->port());
  // The browser's lines always end their block, so the relay never waits.
  const std::string sent = method + " " + origin + "/page HTTP/1.0\r\n" +
                           (keep ? "Connection: keep-alive\r\n" : "") +
                           std::string(browser_part) + "\r\n\r\n";
  const std::string second = "GET " + origin + "/second HTTP/1.1\r\nConnection: close\r\n\r\n";
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->answer = std::string(server_part);
    server->received.clear();
  }
  const int before = server->served.load();

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  if (write(pair[1], sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
    __builtin_trap();
  }
  std::string answer;
  std::atomic<bool> relay_done{false};
  std::thread relay([&] {
    connection_state csp;
    csp.client_socket.reset(pair[0]);
    csp.client_addr_text = "127.0.0.1";
    csp.client_addr = 0x7f000001;
    relay_connection(&csp);
    relay_done = true;
  });  // both of the relay's sockets close as it ends
  static char buffer[65536];
  bool second_sent = false;
  for (;;) {
    pollfd browser{pair[1], POLLIN, 0};
    if (poll(&browser, 1, 10) == 0) {
      // Nothing more for now: a kept connection waits for the next request.
      if (keep && !second_sent && !relay_done && idle_browsers_now() > 0) {
        if (write(pair[1], second.data(), second.size()) != static_cast<ssize_t>(second.size())) {
          break;
        }
        second_sent = true;
      }
      continue;
    }
    const ssize_t n = read(pair[1], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  relay.join();
  close(pair[1]);
  if (second_sent) {
    // The kept connection's second request went to the server on its own.
    for (int i = 0; i < 2000 && server->served.load() < before + 2; ++i) usleep(1000);
    std::lock_guard<std::mutex> lock(server->mutex);
    fuzz::require(server->received.starts_with("GET /second HTTP/1.1\r\n"));
    return 0;
  }

  // The server saw one connection at most, and what it got starts with a
  // header block of CR LF lines.
  std::string received;
  // A request the relay refused never reached it: no need to wait then.
  for (int i = 0; i < 200 && server->served.load() == before && !server->peer->idle(); ++i) {
    usleep(1000);
  }
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    received = server->received;
  }
  const size_t end = received.find("\r\n\r\n");
  if (end != std::string::npos) {
    require_crlf_lines(std::string_view(received).substr(0, end + 4));
    require_clean_request(std::string_view(received).substr(0, end + 2));
  }
  // A request refused as malformed goes nowhere.
  if (answer == bad_request_reply) fuzz::require(server->served.load() == before);

  // An answer rebuilt by the relay ends its head with CR LF CR LF and holds
  // no bare line feed before that.
  const size_t head_end = answer.find("\r\n\r\n");
  if (answer.starts_with("HTTP/") && head_end != std::string::npos &&
      answer.find("Connection: close\r\n") < head_end) {
    require_crlf_lines(std::string_view(answer).substr(0, head_end + 4));
    require_declared_body(server_part, method, std::string_view(answer).substr(head_end + 4));
  }
  return 0;
}
