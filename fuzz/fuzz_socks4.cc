// Plays a SOCKS server that answers socks4_connect with arbitrary bytes. The
// input picks the variant, the target and what the server sends back; the
// server checks that the connect request holds exactly the bytes the target
// calls for, and the caller's result must follow the reply: a socket for an
// 8-byte reply with code 90, else -1 with the code's error number, EPROTO
// for a reply of any other length, and no connection at all for a bad entry,
// port, name or IPv6 address. Names resolve offline (fuzz/offline_resolver.cc).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "fuzz/support.h"
#include "relay/socks4.h"
#include "request/gateways.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/resolve.h"
#include "tests/support/net.h"

namespace {

// The server's side (the kit's scripted peer, one connection at a time, as
// the caller makes them): it reads the request the input calls for, checks
// it, sends the reply and closes.
struct socks_server {
  std::mutex mutex;
  std::string expected;  // the request it must receive
  std::string reply;     // what it sends back, then it closes
  std::atomic<bool> wrong_request{false};
  murk_test::ScriptedPeer peer{[this](int fd, int) { serve(fd); }, "127.0.0.1", 0,
                               murk_test::ScriptedPeer::Serving::in_turn};

  int port() const { return peer.port(); }
  int connections() const { return peer.connections(); }

  void serve(int fd) {
    std::string want;
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      want = expected;
      answer = reply;
    }
    const std::string got = murk_test::recv_exactly(fd, want.size(), std::chrono::seconds(5));
    // Bytes beyond the request that have come with it are wrong too.
    char extra;
    if (got != want || recv(fd, &extra, 1, MSG_DONTWAIT) > 0) wrong_request = true;
    if (!answer.empty() && !murk_test::send_all(fd, answer)) wrong_request = true;
  }
};

int expected_error(const std::string& reply) {
  if (reply.size() != 8) return EPROTO;
  switch (static_cast<unsigned char>(reply[1])) {
    case socks_granted: return 0;
    case socks_rejected: return EINVAL;
    case socks_no_identd:
    case socks_identd_mismatch: return EACCES;
    default: return ENOENT;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static socks_server* server = new socks_server;
  if (!server->peer.listening()) __builtin_trap();
  fuzz::quiet_logs();
  if (size < 4) return 0;
  const unsigned flags = data[0];
  const int port = (flags & 0x10) != 0 ? 65536 + data[1] : data[1] << 8 | data[2];
  const size_t reply_bytes = std::min<size_t>(data[3] & 15, size - 4);
  std::string host(reinterpret_cast<const char*>(data) + 4, size - 4 - reply_bytes);
  std::erase(host, '\0');
  const std::string reply(reinterpret_cast<const char*>(data) + size - reply_bytes, reply_bytes);
  debug_flags = (flags & 0x20) != 0 ? debug_connections : 0;

  gateway_entry gateway;
  gateway.name = "socks";
  gateway.socks_type = (flags & 1) != 0 ? socks_4a : socks_4;
  if ((flags & 4) == 0) gateway.socks_host = "127.0.0.1";
  gateway.socks_port = (flags & 8) != 0 ? 0 : server->port();
  parsed_request request;
  if ((flags & 2) != 0) {
    gateway.forward_host = host;
    gateway.forward_port = port;
    request.host = "web.test";
    request.port = 80;
  } else {
    request.host = host;
    request.port = port;
  }

  // The request the server must see.
  std::string expected = {4, 1, static_cast<char>((port >> 8) & 0xff), static_cast<char>(port & 0xff)};
  if (gateway.socks_type == socks_4a) {
    expected += std::string("\0\0\0\1", 4);
  } else {
    const uint32_t address = resolve_host(host.c_str());
    expected.append(reinterpret_cast<const char*>(&address), 4);
  }
  expected += std::string("anonymous\0", 10);
  if (gateway.socks_type == socks_4a) expected += host + '\0';

  int error = expected_error(reply);
  bool connects = true;
  if (!gateway.socks_host || gateway.socks_port <= 0) {
    error = EINVAL;
    connects = false;
  } else if (port < 1 || port > 65535) {
    error = ERANGE;
    connects = false;
  } else if (ipv6_literal(host.c_str())) {
    error = EAFNOSUPPORT;  // SOCKS has no IPv6: refused before connecting
    connects = false;
  } else if (expected.size() > socks_request_max_bytes) {
    error = EINVAL;
    connects = false;
  }
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->expected = expected;
    server->reply = reply;
  }
  const int before = server->connections();
  connection_state csp;
  errno = 0;
  const int fd = socks4_connect_waiting(&gateway, &request, &csp, 5000);
  const int got_error = errno;
  if (fd >= 0) close(fd);
  fuzz::require(!server->wrong_request.load());
  fuzz::require(server->connections() == before + (connects ? 1 : 0));
  if (error == 0) {
    fuzz::require(fd >= 0);
  } else {
    fuzz::require(fd == -1 && got_error == error);
  }
  return 0;
}
