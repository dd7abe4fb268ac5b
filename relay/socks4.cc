// SOCKS4/4A connects: the request bytes, one send, one receive of the 8-byte
// reply within its wait, and the reply code turned into errno.
#include "relay/socks4.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "relay/conn.h"
#include "request/log.h"
#include "request/parsers.h"

namespace {

constexpr int socks_version = 4;
constexpr int socks_command_connect = 1;
constexpr int socks_reply_bytes = 8;
constexpr int user_id_offset = 8;
// "anonymous" and its NUL end at byte 18, where a SOCKS4A name begins.
constexpr char socks_user_id[] = "anonymous";
constexpr int socks4_request_bytes = user_id_offset + sizeof socks_user_id;
// SOCKS4A: an address of 0.0.0.x (x not 0) says "the name follows".
constexpr unsigned char socks4a_marker[4] = {0, 0, 0, 1};

constexpr char rejected_text[] = "SOCKS request rejected or failed";
constexpr char no_identd_text[] =
    "SOCKS request rejected because SOCKS server cannot connect to identd on "
    "the client";
constexpr char identd_mismatch_text[] =
    "SOCKS request rejected because the client program and identd report "
    "different user-ids";
constexpr char other_code_format[] = "SOCKS request rejected for reason code %d\n";

void trace(const char* text) {
  if (debug_on(debug_connections)) log_write(text);
}

// Fails the exchange on socket: the trace, the socket closed, errno error.
int fail(int socket, const char* text, int error) {
  trace(text);
  close_socket(socket);
  errno = error;
  return -1;
}

// One receive of the reply into buffer within wait_ms: the count, 0 when the
// server closed, or -1 with errno (ETIMEDOUT when nothing came in time).
int read_reply(int socket, char* buffer, int size, int wait_ms) {
  pollfd p{socket, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int n;
  do {
    n = read_socket(socket, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Whether the entry names a SOCKS host and port; each one missing has its
// trace, so both can appear.
bool entry_is_usable(const gateway_entry* gateway) {
  bool usable = true;
  if (!gateway->socks_host || gateway->socks_host->empty()) {
    trace(" socks4_connect: NULL gateway host specified\n");
    usable = false;
  }
  if (gateway->socks_port <= 0) {
    trace(" socks4_connect: invalid gateway port specified\n");
    usable = false;
  }
  return usable;
}

// The protocol carries IPv4 addresses and names only: an IPv6 server is
// refused before anything is sent rather than sent somewhere else.
int refuse_ipv6(const std::string& target_host) {
  if (debug_on(debug_connections)) {
    log_printf(" socks4_connect: SOCKS4 cannot reach the IPv6 address of %s\n",
               target_host.c_str());
  }
  errno = EAFNOSUPPORT;
  return -1;
}

// Builds the connect request for target_host:target_port into bytes: its
// length, or -1 with errno.
int build_request(const gateway_entry* gateway, const std::string& target_host,
                  int target_port, std::array<char, socks_request_max_bytes>* bytes) {
  if (ipv6_literal(target_host.c_str())) return refuse_ipv6(target_host);
  std::memcpy(bytes->data() + user_id_offset, socks_user_id, sizeof socks_user_id);
  int length = socks4_request_bytes;
  if (gateway->socks_type == socks_4a) {
    const size_t name_bytes = target_host.size() + 1;
    if (socks4_request_bytes + name_bytes > bytes->size()) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(bytes->data() + length, target_host.c_str(), name_bytes);
    length += static_cast<int>(name_bytes);
    std::memcpy(bytes->data() + 4, socks4a_marker, sizeof socks4a_marker);
  } else {
    // Network byte order is the wire's: most significant byte first. A name
    // that does not resolve goes out as all ones, for the server to refuse.
    const uint32_t address = resolve_host(target_host.c_str());
    if (address == resolve_failed && errno == EPROTOTYPE) return refuse_ipv6(target_host);
    std::memcpy(bytes->data() + 4, &address, sizeof address);
  }
  (*bytes)[0] = static_cast<char>(socks_version);
  (*bytes)[1] = static_cast<char>(socks_command_connect);
  (*bytes)[2] = static_cast<char>((target_port >> 8) & 0xff);
  (*bytes)[3] = static_cast<char>(target_port & 0xff);
  return length;
}

// A refusing reply code: the socket closed, its trace, errno set, -1.
int refused(int socket, int code) {
  char other_text[64];
  const char* text = other_text;
  int error = ENOENT;
  switch (code) {
    case socks_rejected:
      text = rejected_text;
      error = EINVAL;
      break;
    case socks_no_identd:
      text = no_identd_text;
      error = EACCES;
      break;
    case socks_identd_mismatch:
      text = identd_mismatch_text;
      error = EACCES;
      break;
    default:
      std::snprintf(other_text, sizeof other_text, other_code_format, code);
  }
  if (debug_on(debug_connections)) {
    log_printf(" socks4_connect: %s ...", text);
  }
  close_socket(socket);
  errno = error;
  return -1;
}

}  // namespace

int socks4_connect(const gateway_entry* gateway, const parsed_request* request,
                   connection_state* csp) {
  return socks4_connect_waiting(gateway, request, csp, socks_reply_wait_ms);
}

int socks4_connect_waiting(const gateway_entry* gateway,
                           const parsed_request* request, connection_state* csp,
                           int reply_wait_ms) {
  if (!entry_is_usable(gateway)) {
    errno = EINVAL;
    return -1;
  }
  static const std::string no_host;
  const std::string& target_host =
      gateway->forward_host ? *gateway->forward_host
                            : (request->host ? *request->host : no_host);
  const int target_port = gateway->forward_host ? gateway->forward_port : request->port;
  // Two bytes carry the port: a larger one would name another port.
  if (target_port < 1 || target_port > 65535) {
    errno = ERANGE;
    return -1;
  }
  std::array<char, socks_request_max_bytes> bytes{};
  const int length = build_request(gateway, target_host, target_port, &bytes);
  if (length < 0) return -1;

  const int socket = connect_to(gateway->socks_host->c_str(), gateway->socks_port, csp);
  if (socket < 0) return -1;

  const int sent = write_socket(socket, bytes.data(), length);
  if (sent != length) {
    return fail(socket, "SOCKS4 negotiation write failed...",
                sent < 0 ? errno : EIO);
  }

  // The reply is read into the request's buffer, which is no longer needed.
  const int got = read_reply(socket, bytes.data(), static_cast<int>(bytes.size()),
                             reply_wait_ms);
  if (got != socks_reply_bytes) {
    return fail(socket, "SOCKS4 negotiation read failed...", got < 0 ? errno : EPROTO);
  }
  const int code = static_cast<unsigned char>(bytes[1]);
  if (code == socks_granted) return socket;
  return refused(socket, code);
}
