// The connection handler: request line and header block in, the node
// gateway's or the URL filters' answer out, or a connection to the server
// and a relay of both directions. The fixed replies and pages sit here.
#include "relay/relay_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "filters/filters.h"
#include "filters/forward.h"
#include "filters/loaders.h"
#include "filters/status_page.h"
#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/status.h"
#include "relay/conn.h"
#include "relay/gateway_connect.h"
#include "relay/header_rules.h"
#include "relay/limits.h"
#include "request/encode.h"
#include "request/log.h"
#include "request/parsers.h"

namespace {

constexpr std::string_view tunnel_reply =
    "HTTP/1.0 200 Connection established\nProxy-Agent: IQ/2.0.2\n\n";

// Reads of the request line and the header blocks.
constexpr int header_piece_bytes = 512;

bool send_text(int socket, std::string_view text) {
  return write_socket(socket, text.data(), static_cast<int>(text.size())) ==
         static_cast<int>(text.size());
}

// The pages name what the browser asked for; as markup it could carry a
// script into the page of whatever site the request named.
std::string html_escaped(std::string_view text) {
  return encode_text(html_encode_table, text);
}

std::string page_head(std::string_view status, std::string_view title) {
  std::string page;
  page += status;
  page += "\nContent-Type: text/html\n\n<html>\n<head>\n<title>Internet Quellspire: ";
  page += title;
  page += "</title>\n</head>\n";
  page += page_body_tag;
  page += "<h1><center><strong>";
  page += product_logotype;
  page += "</strong></center></h1>";
  return page;
}

std::string no_such_domain_page(const std::string& host) {
  std::string page = page_head("HTTP/1.0 404 Non-existent domain", "Non-existent domain");
  page += "No such domain: ";
  page += html_escaped(host);
  page += "\n</body>\n</html>\n";
  return page;
}

std::string connect_failed_page(const std::string& host_port, const std::string& why) {
  std::string page = page_head("HTTP/1.0 503 Connect failed", "Connect failed");
  page += "TCP connection to '";
  page += html_escaped(host_port);
  page += "' failed: ";
  page += html_escaped(why);
  page += ".\n<br></body>\n</html>\n";
  return page;
}

// The server (or tunnel) sent nothing, and took nothing, for the idle
// deadline before any of its answer reached the browser.
std::string server_timeout_page(const std::string& host_port, int seconds) {
  std::string page = page_head("HTTP/1.0 504 Gateway Timeout", "Server timed out");
  page += "The server '";
  page += html_escaped(host_port);
  page += "' sent nothing for ";
  page += std::to_string(seconds);
  page += " seconds.\n<br></body>\n</html>\n";
  return page;
}

using deadline_clock = std::chrono::steady_clock;

// The time left until deadline in milliseconds for poll: -1 without a
// deadline, 0 once it has passed.
int ms_until(const std::optional<deadline_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - deadline_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One read of the browser's request line or header block, within the header
// deadline: as read_socket, or -2 once the deadline has passed.
constexpr int header_deadline_passed = -2;
int read_before(int socket, char* buffer, int size,
                const std::optional<deadline_clock::time_point>& deadline) {
  for (;;) {
    pollfd browser{socket, POLLIN, 0};
    const int rc = poll(&browser, 1, ms_until(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return header_deadline_passed;
    return read_socket(socket, buffer, size);
  }
}

// Sends a filter's answer or a failed connect's page; with debug bit 16 the
// log gets it a second time, after write_socket's own copy.
void send_page(connection_state* csp, const std::string& page) {
  send_text(csp->client_socket.get(), page);
  if (debug_on(debug_socket_copy)) log_write(page);
}

// The relay serves one request per connection. A browser or server that
// would keep the connection for another request learns otherwise from this
// line, which ends every header block the relay sends on (CONNECT aside):
// a kept connection would carry the browser's next request, unfiltered, to
// the first request's server, whatever host it names.
constexpr std::string_view connection_close_line = "Connection: close\r\n";

// A filtered header block (ending in its empty line) with the relay's
// "Connection: close" after every other line.
std::string with_connection_close(const std::string& block) {
  std::string sent = block;
  sent.insert(sent.size() >= 2 ? sent.size() - 2 : 0, connection_close_line);
  return sent;
}

// Whether decoding the path as the router does (every "%" with two
// characters after it becomes one byte, a non-hexadecimal digit counting 0)
// yields a NUL byte.
bool decodes_to_nul(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '%' && p[1] != '\0' && p[2] != '\0') {
      if (hex_digit_value(p[1]) == 0 && hex_digit_value(p[2]) == 0) return true;
      p += 2;
    }
  }
  return false;
}

// Whether a response header block (its status line first) is an interim
// answer such as "HTTP/1.1 100 Continue" or "103 Early Hints": the server's
// final answer, with a header block of its own, comes after it. A 101
// (switching protocols) is final: what follows is no longer HTTP.
bool is_interim_answer(const text_list& headers) {
  if (headers.items.empty() || !headers.items.front()) return false;
  const std::string& status = *headers.items.front();
  if (status.compare(0, 5, "HTTP/") != 0) return false;
  const size_t space = status.find(' ');
  if (space == std::string::npos || status.size() < space + 4) return false;
  const std::string_view code = std::string_view(status).substr(space + 1, 3);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (code[0] != '1' || !digit(code[1]) || !digit(code[2])) return false;
  if (status.size() > space + 4 && status[space + 4] != ' ') return false;
  return code != "101";
}

// Reads and parses the request line into csp->request, which stays invalid
// (request_line none) when the browser closed first, the first line is empty
// or it grew past the header bound. received counts the bytes read. False
// when the header deadline passed first.
bool read_request_line(connection_state* csp, char* buffer, size_t* received,
                       const std::optional<deadline_clock::time_point>& deadline) {
  std::string line;
  for (;;) {
    const int n = read_before(csp->client_socket.get(), buffer, header_piece_bytes, deadline);
    if (n == header_deadline_passed) return false;
    if (n <= 0) return true;
    *received += static_cast<size_t>(n);
    iob_append(csp, buffer, n);
    const next_line got = iob_next_line(csp, &line);
    if (got == next_line::blank) return true;
    if (got == next_line::text) {
      parse_request_line(line.c_str(), &csp->request);
      return true;
    }
    if (*received > max_header_block_bytes) return true;
  }
}

void log_header_timeout(const connection_state* csp) {
  if (debug_on(debug_connections)) {
    log_printf("%s: no request header from %s within %d seconds\n", program_name,
               csp->client_addr_text.c_str(), header_timeout_s);
  }
}

// Moves the lines of a header block from the iob into csp->headers. True once
// the blank line has come.
bool collect_header_lines(connection_state* csp) {
  std::string line;
  for (;;) {
    switch (iob_next_line(csp, &line)) {
      case next_line::blank: return true;
      case next_line::more_needed: return false;
      case next_line::text: text_list_append(&csp->headers, std::move(line)); break;
    }
  }
}

// True once a header block still without its blank line has outgrown its
// bounds: received bytes of it read, or the lines collected in csp->headers.
bool header_block_too_long(const connection_state* csp, size_t received) {
  return received > max_header_block_bytes ||
         csp->headers.items.size() > max_header_lines;
}

// Relays until one side closes or fails. The browser is served first.
void relay_loop(connection_state* csp, const std::string& host_text) {
  const parsed_request& request = csp->request;
  const std::string& host_port = text_or_empty(request.host_port);
  auto piece = std::make_unique_for_overwrite<char[]>(relay_piece_bytes);
  bool headers_sent = false;
  // Once any byte of the response reached the browser, an error page would
  // land inside the response and corrupt it.
  bool response_started = request.is_connect != 0;
  size_t response_header_bytes = 0;
  // Body bytes pass through a pipe unless the log wants a copy of them (or no
  // pipe can be had); the header block is always read into the piece.
  piece_pipe pipe;
  const bool spliced = !debug_on(debug_socket_copy) && pipe.open();
  const int piece_size = static_cast<int>(relay_piece_bytes);
  // Where the piece just read lies: in the pipe, or in `piece`.
  bool in_pipe = false;
  auto read_raw = [&](int from) {
    if (spliced) {
      const int n = pipe.fill(from, piece_size);
      in_pipe = n > 0;
      if (n != 0) return n;
      // A splice also stops short at a peer's urgent byte and says 0 there;
      // an ordinary receive steps over it, and says 0 only at the end.
    }
    in_pipe = false;
    return read_socket(from, piece.get(), piece_size);
  };
  auto write_raw = [&](int to, int n) {
    errno = 0;
    const int sent = in_pipe ? pipe.drain(to, n) : write_socket(to, piece.get(), n);
    // A blocking send that comes back short without an error stopped at its
    // deadline (below). The pipe's drain keeps the error of the splice that
    // stopped it; one send that comes back short never has one (the copy the
    // log may take first can leave a stale errno).
    if (sent >= 0 && sent < n && (!in_pipe || errno == 0)) errno = EAGAIN;
    return sent;
  };

  const int idle_ms = server_idle_timeout_s > 0 && server_idle_timeout_s < 2000000
                          ? server_idle_timeout_s * 1000
                          : -1;
  // A side that stops taking bytes holds a send, not the wait below: the
  // same deadline bounds every send, so a browser (or server) that reads
  // nothing while the other side still sends cannot hold the connection.
  if (idle_ms > 0) {
    limit_send_wait(csp->client_socket.get(), server_idle_timeout_s);
    limit_send_wait(csp->server_socket.get(), server_idle_timeout_s);
  }
  // Nothing moved either way for the deadline: the timeout page, or, once
  // the answer has begun and cannot be finished, a reset so that the
  // browser sees a broken transfer. A browser that took nothing for the
  // deadline is not waited for to take what is queued.
  auto end_idle = [&](bool browser_stalled) {
    log_printf("%s: nothing from or to %s for %d seconds\n", program_name,
               host_port.c_str(), server_idle_timeout_s);
    if (browser_stalled) {
      reset_at_once_on_close(csp->client_socket.get());
    } else if (response_started) {
      reset_on_close(csp->client_socket.get());
    } else {
      send_text(csp->client_socket.get(),
                server_timeout_page(host_port, server_idle_timeout_s));
    }
  };
  // A send that failed because its side took nothing for the deadline
  // (without one, a send stops short only on a signal, a failed write).
  auto send_timed_out = [idle_ms] {
    return idle_ms > 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  };
  for (;;) {
    pollfd sides[2] = {{csp->client_socket.get(), POLLIN, 0},
                       {csp->server_socket.get(), POLLIN, 0}};
    const int polled = poll(sides, 2, idle_ms);
    if (polled < 0) {
      if (errno == EINTR) continue;
      log_failure("%s: select() failed!: ", program_name);
      return;
    }
    if (polled == 0) {
      end_idle(false);
      return;
    }
    const short ready = POLLIN | POLLHUP | POLLERR;
    if ((sides[0].revents & ready) != 0) {
      const int n = read_raw(csp->client_socket.get());
      if (n <= 0) return;
      if (write_raw(csp->server_socket.get(), n) != n) {
        if (send_timed_out()) {
          end_idle(false);
        } else {
          log_failure("%s: write to: %s failed: ", program_name, host_text.c_str());
        }
        return;
      }
      continue;
    }
    if ((sides[1].revents & ready) == 0) return;

    const bool in_header = !headers_sent && request.is_connect == 0;
    const int n = in_header ? read_socket(csp->server_socket.get(), piece.get(), piece_size)
                            : read_raw(csp->server_socket.get());
    if (n < 0) {
      const int err = errno;
      log_failure("%s: read from: %s failed: ", program_name, host_text.c_str());
      if (!response_started) {
        send_text(csp->client_socket.get(), connect_failed_page(host_port, error_text(err)));
      }
      return;
    }
    if (n == 0) return;

    if (in_header) {
      response_header_bytes += static_cast<size_t>(n);
      iob_append(csp, piece.get(), n);
      // Each interim answer's block is filtered and sent on its own; the
      // final answer's block follows it, in this piece or a later one.
      while (!headers_sent && collect_header_lines(csp)) {
        const bool interim = is_interim_answer(csp->headers);
        const std::string header_text = with_connection_close(
            filter_headers(server_header_rules, no_header_adders, csp));
        text_list_clear(&csp->headers);
        response_started = true;
        const size_t unread = interim ? 0 : iob_unread(csp);
        if (!send_text(csp->client_socket.get(), header_text) ||
            (!interim &&
             iob_flush(csp->client_socket.get(), csp) != static_cast<int>(unread))) {
          if (debug_on(debug_connections)) {
            log_failure("%s: write header to client failed: ", program_name);
          }
          return;
        }
        headers_sent = !interim;
      }
      // A server that never ends its header block (or sends interim answers
      // without end) ends this connection only, not the process's memory.
      if (!headers_sent && header_block_too_long(csp, response_header_bytes)) {
        log_printf("%s: response header from: %s too long\n", program_name,
                   host_text.c_str());
        return;
      }
      continue;
    }

    response_started = true;
    if (write_raw(csp->client_socket.get(), n) != n) {
      if (send_timed_out()) {
        end_idle(true);
      } else {
        log_failure("%s: write to client failed: ", program_name);
      }
      return;
    }
  }
}

}  // namespace

std::string busy_page(int cap) {
  std::string page = page_head("HTTP/1.0 503 Too many connections", "Too many connections");
  page += "murkgate is serving ";
  page += std::to_string(cap);
  page += " connections, as many as it can. Please try again in a moment.\n"
          "<br></body>\n</html>\n";
  return page;
}

void relay_connection(connection_state* csp) {
  char buffer[header_piece_bytes];
  size_t received = 0;
  // The request line and header block must have come this long after the
  // connection's start.
  std::optional<deadline_clock::time_point> header_deadline;
  if (header_timeout_s > 0) {
    header_deadline = deadline_clock::now() + std::chrono::seconds(header_timeout_s);
  }
  if (!read_request_line(csp, buffer, &received, header_deadline)) {
    log_header_timeout(csp);
    return;
  }
  parsed_request& request = csp->request;
  if (!request.request_line) {
    send_text(csp->client_socket.get(), bad_request_reply);
    return;
  }

  const gateway_entry* gateway = find_forward_gateway(&request, csp);
  if (gateway->forward_host) {
    text_list_append(&csp->headers, *request.request_line);
  } else if (request.is_connect == 0) {
    text_list_append(&csp->headers,
                     *request.method + " " + *request.path + " " + *request.version);
  }

  // Before the headers are filtered: the Cookie and Referer rules read these.
  if (const cookie_rule* rule = find_cookie_rule(&request, csp)) {
    csp->may_send_cookies = rule->may_send_cookies;
    csp->may_accept_cookies = rule->may_accept_cookies;
  } else {
    csp->may_send_cookies = 0;
    csp->may_accept_cookies = 0;
  }

  while (!collect_header_lines(csp)) {
    if (header_block_too_long(csp, received)) {
      send_text(csp->client_socket.get(), bad_request_reply);
      return;
    }
    const int n = read_before(csp->client_socket.get(), buffer, header_piece_bytes,
                              header_deadline);
    if (n == header_deadline_passed) {
      log_header_timeout(csp);
      return;
    }
    if (n <= 0) {
      log_failure("%s: read from client failed: ", program_name);
      return;
    }
    received += static_cast<size_t>(n);
    iob_append(csp, buffer, n);
  }

  std::string header_text =
      filter_headers(client_header_rules, client_header_adders, csp);
  text_list_clear(&csp->headers);

  // The router decodes the path in place after its first "/"; the filters
  // below and the log lines see the decoded text.
  std::string& path = *request.path;
  char* route_path = path.data() + (path.empty() || path[0] != '/' ? 0 : 1);
  const bool holds_nul = decodes_to_nul(route_path);
  // The guard and the status host's report address read what the header
  // rules may have removed, and the body bytes already read.
  browser_request facts;
  facts.method = request.method ? request.method->c_str() : nullptr;
  facts.referer_line = csp->referer_line ? csp->referer_line->c_str() : nullptr;
  facts.origin_line = csp->origin_line ? csp->origin_line->c_str() : nullptr;
  facts.body_start = std::string_view(csp->iob.buffer).substr(csp->iob.cur);
  const char* host_name = request.host ? request.host->c_str() : nullptr;
  const int routed = gateway_route(host_name, request.port, route_path, header_text.c_str(),
                                   csp->client_socket.get(), &facts);
  path.resize(std::strlen(path.c_str()));
  if (routed != 0) return;
  // Cut at the NUL, the path would pass the filters as a shorter one than
  // the server is sent.
  if (holds_nul) {
    send_text(csp->client_socket.get(), bad_request_reply);
    return;
  }

  // With a status host, the relay's status page answers there only, with
  // that host's header lines; elsewhere its address is an ordinary one.
  if (is_status_host(host_name)) {
    const std::optional<std::string> page = intercept_pseudo_url(&request, csp);
    send_page(csp, with_status_headers(page ? *page : std::string(not_found_answer())));
    return;
  }
  const bool status_page_elsewhere = status_host.has_value() && names_proxy_args(path);

  const std::string& host_port = text_or_empty(request.host_port);
  const std::string& host_text = text_or_empty(request.host);
  for (auto filter : {intercept_pseudo_url, blocked_url_response, untrusted_url_response}) {
    if (filter == intercept_pseudo_url && status_page_elsewhere) continue;
    std::optional<std::string> response = filter(&request, csp);
    if (!response) continue;
    if (debug_on(debug_request_lines)) {
      log_printf("%s: GPC\t%s%s crunch!\n", program_name, host_port.c_str(), path.c_str());
    }
    send_page(csp, *response);
    return;
  }

  if (debug_on(debug_request_lines)) {
    log_printf("%s: GPC\t%s%s\n", program_name, host_port.c_str(), path.c_str());
  }
  if (debug_on(debug_connections)) {
    if (gateway->forward_host) {
      log_printf("%s: connect via %s:%d to: %s ... ", program_name,
                 gateway->forward_host->c_str(), gateway->forward_port,
                 host_port.c_str());
    } else {
      log_printf("%s: connect to: %s ... ", program_name, host_port.c_str());
    }
  }

  const int server = connect_function(gateway)(gateway, &request, csp);
  if (server < 0) {
    const int err = errno;
    if (debug_on(debug_connections)) {
      log_failure("%s: connect to: %s failed: ", program_name, host_port.c_str());
    }
    send_page(csp, err == EINVAL ? no_such_domain_page(host_text)
                                 : connect_failed_page(host_port, error_text(err)));
    return;
  }
  csp->server_socket.reset(server);
  if (debug_on(debug_connections)) log_write("OK\n");

  if (gateway->forward_host || request.is_connect == 0) {
    // The node gateway had the block without the relay's own line.
    if (request.is_connect == 0) header_text = with_connection_close(header_text);
    const size_t unread = iob_unread(csp);
    if (!send_text(csp->server_socket.get(), header_text) ||
        iob_flush(csp->server_socket.get(), csp) != static_cast<int>(unread)) {
      const int err = errno;
      if (debug_on(debug_connections)) {
        log_failure("%s: write header to: %s failed: ", program_name, host_port.c_str());
      }
      send_text(csp->client_socket.get(), connect_failed_page(host_port, error_text(err)));
      return;
    }
  } else {
    if (!send_text(csp->client_socket.get(), tunnel_reply)) return;
    // What the browser sent behind its CONNECT header block is not passed on.
    csp->iob = iob{};
  }
  header_text = std::string();

  relay_loop(csp, host_text);
}
