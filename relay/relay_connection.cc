// The connection handler in its stages: read the request, answer it locally
// (the node gateway, the status host, the URL filters) or connect to the
// server, send the request, and relay the answer (relay/relay_answer.h).
#include "relay/relay_connection.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filters/filters.h"
#include "filters/forward.h"
#include "filters/loaders.h"
#include "gateway/route.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/status.h"
#include "relay/conn.h"
#include "relay/gateway_connect.h"
#include "relay/header_rules.h"
#include "relay/keepalive.h"
#include "relay/limits.h"
#include "relay/relay_answer.h"
#include "relay/relay_pages.h"
#include "relay/server_pool.h"
#include "request/decode.h"
#include "request/framing.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/settings.h"

namespace {

// Reads of the request line and the header block, straight into the iob.
constexpr int header_piece_bytes = 16 * 1024;

using deadline_clock = std::chrono::steady_clock;

// What a browser connection keeps from one request to the next: the send
// bounds on its sockets, the server connection of its last answer, and the
// settings record and rule-file versions its last request took, with the
// versions they were loaded at. Each request still takes the ones in force
// as its line arrives: while no reload came, those are the same, and taking
// them costs no lock.
struct connection_carry {
  send_bounds bounds;
  held_server server;
  std::shared_ptr<const relay_settings> settings;
  uint64_t settings_seen = 0;
  std::shared_ptr<const rule_files> rules;
  uint64_t rules_seen = 0;
};

// The browser's reads until its header block is complete: all within the
// header deadline counted from the request's start (the connection's, or on
// a kept connection the request's first byte).
class request_reader {
 public:
  // settings: those in force as the request starts. kept: a later request
  // of a kept connection.
  request_reader(connection_state* csp, const relay_settings& settings, bool kept)
      : csp_(csp), kept_(kept) {
    const int header_timeout_s = settings.header_timeout_s;
    if (header_timeout_s > 0) {
      deadline_ = deadline_clock::now() + std::chrono::seconds(header_timeout_s);
    }
  }
  // One read into the iob: as read_socket, or deadline_passed.
  static constexpr int deadline_passed = -2;
  int read_more();
  // Bytes of the request read so far.
  size_t received() const { return received_; }
  // The browser closed its kept connection before a byte of this request:
  // the connection ends without a word.
  bool ended_between_requests() const { return kept_ && received_ == 0; }

 private:
  int ms_left() const;

  connection_state* csp_;
  const bool kept_;
  bool looked_ = false;  // the first read of a fresh connection has waited
  std::optional<deadline_clock::time_point> deadline_;
  size_t received_ = 0;
};

// The time left in milliseconds for poll: -1 without a deadline, 0 once it
// has passed.
int request_reader::ms_left() const {
  if (!deadline_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline_ - deadline_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int request_reader::read_more() {
  const int browser = csp_->client_socket.get();
  // Bytes that are there already (a kept connection's next request, which
  // its wait saw come) are read without a poll first. A fresh connection's
  // first read waits for its bytes first: the read sizes the buffer to a
  // whole piece, which an idle browser that has sent nothing would
  // otherwise hold (16 KiB each, most of an idle browser's memory).
  if (!kept_ && received_ == 0 && !looked_) {
    looked_ = true;
    pollfd side{browser, POLLIN, 0};
    int rc = 0;
    do {
      rc = poll(&side, 1, ms_left());
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (rc == 0) return deadline_passed;
  }
  for (;;) {
    const int n = iob_receive(browser, csp_, header_piece_bytes, false);
    if (n > 0) received_ += static_cast<size_t>(n);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    if (errno == EINTR) continue;
    pollfd side{browser, POLLIN, 0};
    const int rc = poll(&side, 1, ms_left());
    if (rc < 0 && errno != EINTR) return -1;
    if (rc == 0) return deadline_passed;
  }
}

void log_header_timeout(const connection_state* csp) {
  if (debug_on(debug_connections)) {
    log_printf("%s: no request header from %s within %d seconds\n", program_name,
               csp->client_addr_text.c_str(), relay_settings_for(csp)->header_timeout_s);
  }
}

// Reads and parses the request line into csp->request, which stays invalid
// (request_line none) when the browser closed first, the first line is empty
// or it grew past the header bound. False when the header deadline passed
// first.
bool read_request_line(connection_state* csp, request_reader* reader) {
  std::string line;
  for (;;) {
    const int n = reader->read_more();
    if (n == request_reader::deadline_passed) return false;
    if (n <= 0) return true;
    const next_line got = iob_next_line(csp, &line);
    if (got == next_line::blank) return true;
    if (got == next_line::text) {
      parse_request_line(line.c_str(), &csp->request);
      return true;
    }
    if (reader->received() > max_header_block_bytes) return true;
  }
}

// The request line the server (or the forward proxy) is sent goes first in
// csp->headers; a CONNECT the relay tunnels itself has none.
void put_server_request_line(connection_state* csp, const gateway_entry* gateway) {
  const parsed_request& request = csp->request;
  if (gateway->forward_host) {
    text_list_append(&csp->headers, *request.request_line);
  } else if (request.is_connect == 0) {
    text_list_append(&csp->headers,
                     *request.method + " " + *request.path + " " + *request.version);
  }
}

// Before the headers are filtered: the Cookie and Referer rules read these.
void set_cookie_permissions(connection_state* csp) {
  if (const cookie_rule* rule = find_cookie_rule(&csp->request, csp)) {
    csp->may_send_cookies = rule->may_send_cookies;
    csp->may_accept_cookies = rule->may_accept_cookies;
  } else {
    csp->may_send_cookies = 0;
    csp->may_accept_cookies = 0;
  }
}

// Collects the browser's header lines into csp->headers. False when the
// connection ends here (the browser closed, the deadline passed, the block
// outgrew its bounds).
bool read_header_block(connection_state* csp, request_reader* reader) {
  while (!collect_header_lines(csp)) {
    if (header_block_too_long(csp, reader->received())) {
      send_text(csp->client_socket.get(), bad_request_reply);
      return false;
    }
    const int n = reader->read_more();
    if (n == request_reader::deadline_passed) {
      log_header_timeout(csp);
      return false;
    }
    if (n <= 0) {
      log_failure("%s: read from client failed: ", program_name);
      return false;
    }
  }
  return true;
}

// Stage one: the request line, the forwarding gateway, the cookie
// permissions and the header block; *gateway_record is the gateway's
// settings record the request keeps. False when the connection ends here.
bool read_request(connection_state* csp, request_reader* reader, connection_carry* carry,
                  const gateway_entry** gateway,
                  std::shared_ptr<const gateway_settings>* gateway_record) {
  if (!read_request_line(csp, reader)) {
    log_header_timeout(csp);
    return false;
  }
  if (reader->ended_between_requests()) return false;
  // The request keeps the settings and rule-file versions in force as its
  // line arrived, whatever a reload installs while it is served.
  refresh_relay_settings(&carry->settings, &carry->settings_seen);
  refresh_rule_files(&carry->rules, &carry->rules_seen);
  csp->settings = std::move(carry->settings);
  csp->rules = std::move(carry->rules);
  *gateway_record = current_gateway_settings();
  if (!csp->request.request_line) {
    send_text(csp->client_socket.get(), bad_request_reply);
    return false;
  }
  *gateway = find_forward_gateway(&csp->request, csp);
  put_server_request_line(csp, *gateway);
  set_cookie_permissions(csp);
  const std::optional<std::string>& proxy_auth = csp->settings->forward_proxy_auth;
  csp->proxy_auth_upstream = (*gateway)->forward_host && proxy_auth &&
                             *proxy_auth == *(*gateway)->forward_host + ":" +
                                                std::to_string((*gateway)->forward_port);
  return read_header_block(csp, reader);
}

// The body the request declares, in *body, once its header lines pass: a
// line spelled so that the server might read it otherwise than the rules
// did, framing lines that contradict each other, or a chunked body already
// read that is malformed, are refused before anything reaches the server.
// A tunnel's bytes are not HTTP: they all pass.
bool frame_request(connection_state* csp, const gateway_entry* gateway, body_counter* body) {
  const parsed_request& request = csp->request;
  const size_t first = gateway->forward_host || request.is_connect == 0 ? 1 : 0;
  for (size_t i = first; i < csp->headers.items.size(); ++i) {
    if (csp->headers.items[i] && is_malformed_request_line(*csp->headers.items[i])) {
      return false;
    }
  }
  if (request.is_connect != 0) {
    *body = body_counter(body_framing{body_kind::until_close, 0});
    return true;
  }
  const std::optional<body_framing> framing = request_body_framing(csp->headers, first);
  if (!framing) return false;
  *body = body_counter(*framing);
  body_counter trial = *body;
  trial.take(std::string_view(csp->iob.buffer).substr(csp->iob.cur));
  return !trial.failed();
}

// Offers the request to the node gateway. The path the relay goes on with
// is decoded as the router decodes it, after its first "/"; the filters and
// the log lines see the decoded text. True when the router answered it (or
// it was refused for a path that decodes to a NUL); *kept then says whether
// the connection may carry the next request, which keep_allowed lets the
// gateway choose (and the relay, for its refusal).
bool answered_by_router(connection_state* csp, const std::string& header_text,
                        const std::shared_ptr<const gateway_settings>& gateway_record,
                        bool keep_allowed, bool* kept) {
  parsed_request& request = csp->request;
  std::string& path = *request.path;
  const size_t skip = !path.empty() && path[0] == '/' ? 1 : 0;
  // The guard and the status host's report address read what the header
  // rules may have removed, and the body bytes already read.
  browser_request facts;
  facts.method = request.method ? request.method->c_str() : nullptr;
  facts.referer_line = csp->referer_line ? csp->referer_line->c_str() : nullptr;
  facts.origin_line = csp->origin_line ? csp->origin_line->c_str() : nullptr;
  facts.body_start = std::string_view(csp->iob.buffer).substr(csp->iob.cur);
  facts.door = csp->door;
  route_request routed;
  if (request.host) routed.host = *request.host;
  routed.port = request.port;
  routed.path = std::string_view(path).substr(skip);
  routed.header_text = header_text;
  routed.browser = &facts;
  routed.settings = gateway_record;
  routed.keep_allowed = keep_allowed;
  switch (gateway_route(routed, csp->client_socket.get())) {
    case route_result::taken_kept:
      *kept = true;
      return true;
    case route_result::taken: return true;
    case route_result::bad_path:
      *kept = send_page(csp, bad_request_reply, keep_allowed);
      return true;
    case route_result::not_taken: break;
  }
  path = path.substr(0, skip) + decode_gateway_path(std::string_view(path).substr(skip));
  return false;
}

// The relay's status page and the URL filters, in order; the first that
// has an answer sends it. True when one did; *kept then says whether the
// page kept the connection, which keep_allowed lets it.
bool answered_by_filters(connection_state* csp, const gateway_settings& gateway_record,
                         bool keep_allowed, bool* kept) {
  parsed_request& request = csp->request;
  const std::string& path = *request.path;
  const char* host_name = request.host ? request.host->c_str() : nullptr;
  // With a status host, the relay's status page answers there only, with
  // that host's header lines; elsewhere its address is an ordinary one.
  if (is_status_host(host_name, gateway_record)) {
    const std::optional<std::string> page = intercept_pseudo_url(&request, csp);
    *kept = send_page(csp,
                      with_status_headers(page ? *page : std::string(not_found_answer()),
                                          gateway_record),
                      keep_allowed);
    return true;
  }
  const bool status_page_elsewhere =
      gateway_record.status_host.has_value() && names_proxy_args(path);
  const std::string& host_port = text_or_empty(request.host_port);
  for (auto filter : {intercept_pseudo_url, blocked_url_response, untrusted_url_response}) {
    if (filter == intercept_pseudo_url && status_page_elsewhere) continue;
    std::optional<std::string> response = filter(&request, csp);
    if (!response) continue;
    if (debug_on(debug_request_lines)) {
      log_printf("%s: GPC\t%s%s crunch!\n", program_name, host_port.c_str(), path.c_str());
    }
    *kept = send_page(csp, *response, keep_allowed);
    return true;
  }
  return false;
}

// Stage two: the answers that need no server. *kept: as answered_by_router,
// for the relay's own pages as well.
bool answered_locally(connection_state* csp, const std::string& header_text,
                      const std::shared_ptr<const gateway_settings>& gateway_record,
                      bool keep_allowed, bool* kept) {
  return answered_by_router(csp, header_text, gateway_record, keep_allowed, kept) ||
         answered_by_filters(csp, *gateway_record, keep_allowed, kept);
}

// Stage three: the server connection through the request's gateway entry:
// one kept for origin when there is one (*reused says so), the browser
// connection's own first, else a new one; bounds->server_s says what send
// bound it has. False when it failed (the browser has the page that says
// why; with page_may_keep, framed to keep the connection when it can, and
// *page_kept says whether it did).
bool connect_server(connection_state* csp, const gateway_entry* gateway,
                    const server_origin* origin, connection_carry* carry, bool* reused,
                    bool page_may_keep, bool* page_kept) {
  const parsed_request& request = csp->request;
  const std::string& host_port = text_or_empty(request.host_port);
  if (debug_on(debug_request_lines)) {
    log_printf("%s: GPC\t%s%s\n", program_name, host_port.c_str(), request.path->c_str());
  }
  if (debug_on(debug_connections)) {
    if (gateway->forward_host) {
      log_printf("%s: connect via %s:%d to: %s ... ", program_name,
                 gateway->forward_host->c_str(), gateway->forward_port, host_port.c_str());
    } else {
      log_printf("%s: connect to: %s ... ", program_name, host_port.c_str());
    }
  }
  *reused = false;
  if (origin) {
    server_link kept = carry->server.take(*origin);
    if (kept.socket < 0) kept = take_server_connection(*origin);
    if (kept.socket >= 0) {
      csp->server_socket.reset(kept.socket);
      carry->bounds.server_s = kept.send_bound_s;
      *reused = true;
      if (debug_on(debug_connections)) log_write("OK (kept connection)\n");
      return true;
    }
  }
  carry->bounds.server_s = 0;
  const int server = connect_function(gateway)(gateway, &request, csp);
  if (server < 0) {
    const int err = errno;
    if (debug_on(debug_connections)) {
      log_failure("%s: connect to: %s failed: ", program_name, host_port.c_str());
    }
    *page_kept = send_page(csp,
                           err == EINVAL ? no_such_domain_page(text_or_empty(request.host))
                                         : connect_failed_page(host_port, error_text(err)),
                           page_may_keep);
    return false;
  }
  csp->server_socket.reset(server);
  if (debug_on(debug_connections)) log_write("OK\n");
  return true;
}

// Whether the browser's connection may carry another request after this
// one: "client-keepalive-timeout" is set, the browser asks for it and the
// request is no tunnel. Read from the browser's own lines, before the rules
// drop its Connection line. The answer's framing decides the rest.
bool keepalive_wanted(const connection_state* csp) {
  const parsed_request& request = csp->request;
  return csp->settings->client_keepalive_timeout_s > 0 && request.is_connect == 0 &&
         browser_asks_keepalive(text_or_empty(request.version), csp->headers, 1);
}

enum class sent { yes, failed, server_gone };

// Stage four: the filtered request head and the body bytes already read go
// to the server, or a CONNECT the relay tunnels itself is answered. Bytes
// behind the declared body (a pipelined request) are dropped, and
// *pipelined is set: the connection then ends with this answer. The head
// asks the server to keep its connection when keep_server, else to close
// it. A send that fails on a reused connection says server_gone, with no
// page to the browser; on a new one the browser gets the page that says
// why, framed to keep with page_may_keep when it can (*page_kept).
sent send_request(connection_state* csp, const gateway_entry* gateway,
                  const std::string& header_text, body_counter* body, bool keep_server,
                  bool reused, bool* pipelined, bool page_may_keep, bool* page_kept) {
  const parsed_request& request = csp->request;
  if (!gateway->forward_host && request.is_connect != 0) {
    if (!send_text(csp->client_socket.get(), tunnel_reply)) return sent::failed;
    // What the browser sent behind its CONNECT header block is not passed on.
    csp->iob = iob{};
    return sent::yes;
  }
  // The node gateway had the block without the relay's own line.
  const std::string head =
      request.is_connect == 0 ? with_connection_line(header_text, keep_server) : header_text;
  const std::string_view unread = std::string_view(csp->iob.buffer).substr(csp->iob.cur);
  const std::string_view body_start = unread.substr(0, body->take(unread));
  if (body_start.size() < unread.size()) *pipelined = true;
  const size_t sending = head.size() + body_start.size();
  if (write_socket_parts(csp->server_socket.get(), head, body_start) ==
      static_cast<int>(sending)) {
    csp->iob = iob{};
    return sent::yes;
  }
  if (reused) return sent::server_gone;
  const int err = errno;
  const std::string& host_port = text_or_empty(request.host_port);
  if (debug_on(debug_connections)) {
    log_failure("%s: write header to: %s failed: ", program_name, host_port.c_str());
  }
  *page_kept = send_whole_page(csp->client_socket.get(),
                               connect_failed_page(host_port, error_text(err)), page_may_keep);
  return sent::failed;
}

// Whether a request may go on a kept server connection: one the server may
// have closed meanwhile, so the request must be one that can go again on a
// fresh connection unchanged: no body, and a method that changes nothing.
bool may_reuse_for(const connection_state* csp, const body_counter& body) {
  const std::string& method = text_or_empty(csp->request.method);
  return body.done() && (method == "GET" || method == "HEAD");
}

// Gives back descriptors a request took, however it ends.
class descriptor_release {
 public:
  explicit descriptor_release(long n) : n_(n) {}
  ~descriptor_release() { give_descriptors(n_); }
  descriptor_release(const descriptor_release&) = delete;
  descriptor_release& operator=(const descriptor_release&) = delete;

 private:
  const long n_;
};

// One request of the connection, from its first byte to the end of its
// answer. True when the connection may carry another request. kept: a
// later request of a kept connection.
bool serve_request(connection_state* csp, connection_carry* carry, bool kept_connection) {
  refresh_relay_settings(&carry->settings, &carry->settings_seen);
  request_reader reader(csp, *carry->settings, kept_connection);
  const gateway_entry* gateway = nullptr;
  // Taken with the relay's record as the request line arrives.
  std::shared_ptr<const gateway_settings> gateway_record;
  if (!read_request(csp, &reader, carry, &gateway, &gateway_record)) return false;
  body_counter request_body;
  if (!frame_request(csp, gateway, &request_body)) {
    send_text(csp->client_socket.get(), bad_request_reply);
    return false;
  }
  // What the request needs beyond the browser's socket, given back as it
  // ends: short of it (and of idle kept connections to close), the busy page.
  if (!claim_descriptors(request_descriptors)) {
    send_page(csp, busy_page(connections_now()), false);
    return false;
  }
  const descriptor_release release(request_descriptors);
  const bool may_keep = keepalive_wanted(csp);
  std::string header_text = filter_headers(client_header_rules, client_header_adders, csp);
  text_list_clear(&csp->headers);
  // The gateway reads nothing of a body and the next request starts from a
  // fresh buffer: only a GET with nothing read behind its head may keep.
  const bool gateway_may_keep = may_keep && request_body.done() &&
                                text_or_empty(csp->request.method) == "GET" &&
                                csp->iob.cur >= csp->iob.buffer.size();
  bool kept = false;
  if (answered_locally(csp, header_text, gateway_record, gateway_may_keep, &kept)) {
    // The gateway sets send bounds of its own.
    carry->bounds.browser_s = -1;
    return kept;
  }
  std::optional<server_origin> origin;
  if (csp->settings->server_keepalive != 0 && csp->request.is_connect == 0) {
    origin = origin_of(csp, gateway);
  }
  const bool may_reuse = origin && may_reuse_for(csp, request_body);
  bool pipelined = false;
  answer_outcome outcome;
  // A kept connection the server closed meanwhile costs one more try, on a
  // fresh connection; the browser never hears of it.
  // Bytes past the request that a try read and dropped are gone for every
  // later try too: a retry's answer then ends the browser's connection.
  bool browser_sent_more = false;
  for (bool first_try = true;; first_try = false) {
    bool reused = false;
    // A second try comes after a relay that read from the browser: what it
    // may have sent meanwhile is gone, so the page of a failed retry closes.
    bool page_kept = false;
    if (!connect_server(csp, gateway, first_try && may_reuse ? &*origin : nullptr, carry,
                        &reused, first_try && gateway_may_keep, &page_kept)) {
      return page_kept;
    }
    const sent went = send_request(csp, gateway, header_text, &request_body, origin.has_value(),
                                   reused, &pipelined, first_try && gateway_may_keep, &page_kept);
    if (went == sent::failed) return page_kept;
    if (went == sent::yes) {
      answer_keeping keeping;
      keeping.browser_may = may_keep && !pipelined && !browser_sent_more;
      keeping.server_may = origin.has_value();
      keeping.server_reused = reused;
      keeping.page_may = first_try && gateway_may_keep && !pipelined;
      outcome = relay_answer(csp, text_or_empty(csp->request.host), &request_body, keeping,
                             &carry->bounds);
      browser_sent_more = browser_sent_more || outcome.browser_sent_more;
      if (!outcome.server_gone) break;
    }
    csp->server_socket.reset();
  }
  if (outcome.server_kept) {
    const server_link link{csp->server_socket.release(), carry->bounds.server_s};
    // The browser's next request most likely goes to the same origin: its
    // connection holds this one for it. A browser that leaves gives it to
    // the pool.
    if (outcome.browser_kept) {
      carry->server.hold(*origin, link);
    } else {
      keep_server_connection(*origin, link);
    }
  }
  return outcome.browser_kept;
}

// Between two requests of a kept connection: everything the last request
// read, built and held goes, and the next starts from a fresh record that
// keeps only the browser's socket, address and door. Its server connection
// is held by now, and its settings and rule-file versions go to the carry,
// where the next request takes them when they are still in force.
void start_next_request(connection_state* csp, connection_carry* carry) {
  carry->settings = std::move(csp->settings);
  carry->rules = std::move(csp->rules);
  base::unique_fd client = std::move(csp->client_socket);
  std::string client_addr_text = std::move(csp->client_addr_text);
  const uint32_t client_addr = csp->client_addr;
  const browser_door door = csp->door;
  std::destroy_at(csp);
  std::construct_at(csp);
  csp->client_socket = std::move(client);
  csp->client_addr_text = std::move(client_addr_text);
  csp->client_addr = client_addr;
  csp->door = door;
}

}  // namespace

void relay_connection(connection_state* csp) {
  connection_carry carry;
  // A fresh socket has no send bound.
  carry.bounds.browser_s = 0;
  for (bool kept = false; serve_request(csp, &carry, kept); kept = true) {
    const int keepalive_s = csp->settings->client_keepalive_timeout_s;
    start_next_request(csp, &carry);
    // Each request gets its own header deadline, counted from its first
    // byte; the wait before that byte has this deadline of its own.
    if (!wait_for_next_request(csp->client_socket.get(), keepalive_s, &carry.server)) break;
  }
  carry.server.to_pool();
}
