// The proxy server's start-up (configuration, platform, log and jar files,
// rule-file loaders, bind) and its accept loop, which gives every browser
// connection a record and a thread of its own (one kept from an ended
// connection when one waits); the thread releases the record when the
// connection ends.
#include "relay/proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/reused_threads.h"
#include "base/stamped_stream.h"
#include "base/thread.h"
#include "filters/acl.h"
#include "filters/forward.h"
#include "filters/loaders.h"
#include "relay/bind.h"
#include "relay/config.h"
#include "relay/conn.h"
#include "relay/doors.h"
#include "relay/keepalive.h"
#include "relay/limits.h"
#include "relay/platform.h"
#include "relay/relay_connection.h"
#include "request/log.h"
#include "request/ssplit.h"

namespace {

constexpr int default_listen_port = 8888;
// Without a "listen-address" the relay serves only this machine: on every
// address it would be an open proxy into the user's node for the network.
constexpr char default_listen_host[] = "127.0.0.1";
constexpr unsigned fork_failure_pause_s = 5;
// Out of descriptors (or kernel memory), accept fails at once until some
// connection ends; a short pause keeps the loop from burning a core on it.
constexpr useconds_t accept_shortage_pause_us = 100 * 1000;
// Requests on kept connections come without an accept: while browsers'
// connections are kept, the accept loop runs the loaders after this long
// without an accept too, so that a changed rule file reaches those requests.
constexpr int loader_tick_ms = 1000;

constexpr char startup_banner[] =
    "Internet Quellspire version 2.0.2 (IQ/2.0.2), the filtering relay of "
    "murkgate.\n"
    "It is free software, distributed under the terms of the licence that "
    "comes with murkgate's sources.\n"
    "It comes with ABSOLUTELY NO WARRANTY.\n"
    "Every configuration directive is explained in the default .murkgaterc.\n"
    "Proxy running and ready to serve.\n";

// A browser over the cap: the busy page at once, without waiting on it,
// then the close. What the browser sent is read away first where it has
// come, so that the close does not become a reset that swallows the page.
void refuse_browser(int client, const std::string& peer_text) {
  const int serving = connections_now();
  const std::string page = busy_page(serving);
  [[maybe_unused]] const ssize_t sent =
      send(client, page.data(), page.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(client, SHUT_WR);
  char unread[4096];
  for (int i = 0; i < 16 && recv(client, unread, sizeof unread, MSG_DONTWAIT) > 0; ++i) {
  }
  close_socket(client);
  int refused = 0;
  if (refusal_line_due(std::chrono::steady_clock::now(), &refused)) {
    log_printf("%s: %d connections are being served, the most allowed: refused %s "
               "(%d refused since the last line)\n",
               program_name, serving, peer_text.c_str(), refused);
  }
}

// Connection threads are kept for the next browser: a thread that has ended
// its connection waits a moment for another before it ends, so that browsers
// that open a connection per request do not each pay for a thread's start
// and end (the start, and the release of the ended thread's stack with its
// cross-core interrupts, stood beside every request in profiles). Measured
// as murkgate's CPU time per request (perf task-clock, 10 interleaved rounds
// against threads started for each browser): 172 -> 100 us for relayed
// Connection: close requests at 50 connections, 174 -> 120 us for 4 KiB keys;
// bench/run's relay and gateway rows measure it again. A waiting thread holds
// no record, descriptor or rule-file version; after a burst, at most
// connection_threads_waiting stay, and none after connection_thread_idle.
// Under a steady 200 connections up to about as many wait between two
// browsers; with room for only 64 one request in ten started a thread.
constexpr auto connection_thread_idle = std::chrono::milliseconds(1000);
constexpr size_t connection_threads_waiting = 256;

// Never destroyed: connection threads may still run while the process exits.
base::reused_threads& connection_threads() {
  static base::reused_threads* const threads =
      new base::reused_threads(connection_thread_idle, connection_threads_waiting);
  return *threads;
}

// The connection thread owns its record and releases it as the connection
// ends, with everything the request read and built and the rule-file
// versions it held: nothing waits for a later turn of the accept loop.
void connection_job(void* argument) {
  serve_connection(std::unique_ptr<connection_state>(static_cast<connection_state*>(argument)));
}

// Opens path for appending, unbuffered; null with errno on failure.
FILE* open_for_append(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "a");
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// single_threaded: serve each connection on this thread before the next
// accept ("single-threaded", read at start only).
[[noreturn]] void accept_loop(const std::vector<listener>& listeners, bool single_threaded) {
  prepare_listeners(listeners);
  bool announced = false;
  for (;;) {
    if (!announced && debug_on(debug_connections)) {
      log_printf("%s: accept connection ... ", program_name);
    }
    announced = true;
    accepted_connection taken;
    const bool keeping = current_relay_settings()->client_keepalive_timeout_s > 0;
    const int client = accept_any(listeners, &taken, keeping ? loader_tick_ms : -1);
    if (client < 0 && errno == EAGAIN) {
      if (run_loaders() != 0) {
        log_printf("%s: a loader failed - must exit\n", program_name);
        exit_process(1);
      }
      continue;
    }
    announced = false;
    std::string& peer_text = taken.peer_text;
    const uint32_t peer_addr = taken.peer_addr;
    if (client < 0) {
      const int err = errno;
      if (debug_on(debug_connections)) {
        log_failure("%s: accept failed: ", program_name);
      }
      // A kept connection waiting for its next request gives way first.
      if ((err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) &&
          !close_oldest_idle_browser()) {
        usleep(accept_shortage_pause_us);
      }
      continue;
    }
    if (debug_on(debug_connections)) log_write("OK\n");
    // The browser's socket is all it holds until a request needs more. At
    // the cap, or short of descriptors, an idle kept connection makes room.
    const bool at_cap = connection_limit > 0 && connections_now() >= connection_limit;
    if (at_cap ? !close_oldest_idle_browser() : !claim_descriptors(browser_descriptors)) {
      refuse_browser(client, peer_text);
      continue;
    }
    if (at_cap) hold_descriptors(browser_descriptors);

    auto record = std::make_unique<connection_state>();
    record->client_socket.reset(client);
    record->client_addr_text = std::move(peer_text);
    record->client_addr = peer_addr;
    record->door = taken.door;
    connection_state* csp = record.get();

    // A changed rule file is read now, before the connection's request line
    // can arrive and take the versions in force.
    if (run_loaders() != 0) {
      log_printf("%s: a loader failed - must exit\n", program_name);
      exit_process(1);
    }

    connection_started();
    if (single_threaded) {
      serve_connection(std::move(record));
      continue;
    }
    if (connection_threads().run(connection_job, csp) == 0) {
      record.release();  // the thread's now
    } else {
      const int err = errno;
      connection_ended();
      give_descriptors(browser_descriptors);
      log_failure("%s: can't fork: ", program_name);
      char reply[128];
      const int length = std::snprintf(reply, sizeof reply,
                                       "%s: can't fork: errno = %d", program_name, err);
      write_socket(csp->client_socket.get(), reply, length);
      csp->client_socket.reset();
      sleep(fork_failure_pause_s);
    }
  }
}

// The host and port "listen-address" names, over the defaults in *host and
// *port (no host: every address). False, with the message, for a port that
// is no port.
bool read_listen_address(const relay_settings& relay, std::optional<std::string>* host,
                         int* port) {
  const std::optional<std::string>& listen_address = relay.listen_address;
  if (!listen_address) return true;
  bool valid = true;
  const size_t colon = listen_address->find(':');
  *host = listen_address->substr(0, colon);
  if (colon != std::string::npos && colon + 1 < listen_address->size()) {
    *port = decimal_value(listen_address->c_str() + colon + 1);
  }
  // A port above 65535 would wrap onto another port when bound.
  if (*port <= 0 || *port > 65535) {
    log_printf("%s: invalid bind port spec %s", program_name, listen_address->c_str());
    valid = false;
  }
  if ((*host)->empty()) host->reset();
  return valid;
}

}  // namespace

void serve_connection(std::unique_ptr<connection_state> csp) {
  relay_connection(csp.get());
  // What it read and built goes now, before a trim after the last
  // connection of a burst could run.
  csp.reset();
  give_descriptors(browser_descriptors);
  connection_ended();
}

void proxy_server_main(int browse_port) {
  program_name = "murkgate";
  log_stream = stdout;
  // Every browser connection costs descriptors: the soft limit, often far
  // below the hard one, would cap them early.
  const long descriptor_limit = raise_descriptor_limit();

  // Read and checked by start-up before the node handshake. What is read
  // at start only comes from this record; a reload keeps those settings.
  const std::shared_ptr<const settings> loaded = current_settings();
  const relay_settings& relay = loaded->relay;
  if (platform_init(relay.hide_console != 0) != 0) exit_process(1);
  // Block threads of split files hold one node connection each.
  const long budget =
      descriptor_budget(descriptor_limit, descriptor_reserve + loaded->gateway.split_total_threads);
  set_descriptor_budget(budget);
  connection_limit = relay.max_connections_setting;
  base::log_at(base::log_level_normal,
               "Browser connections may hold %ld descriptors (descriptor limit %ld): "
               "1 for an idle one, %ld for one being served",
               budget, descriptor_limit, descriptors_per_connection);

  bool failed = false;
  const std::optional<std::string>& log_file_path = relay.log_file_path;
  if (log_file_path) {
    if (FILE* file = open_for_append(setting_path(*log_file_path))) {
      log_stream = file;
      // Its lines carry the time as the console's do.
      if (relay.log_timestamps != 0) {
        if (FILE* stamped = base::open_stamped_stream(fileno(file))) log_stream = stamped;
      }
    } else {
      log_failure("%s: can't open logfile '%s': ", program_name, log_file_path->c_str());
      failed = true;
    }
  }
  std::fflush(log_stream);
  std::setvbuf(log_stream, nullptr, _IONBF, 0);

  register_rule_loaders(relay);

  const std::optional<std::string>& jar_file_path = relay.jar_file_path;
  if (jar_file_path) {
    jar_file = open_for_append(setting_path(*jar_file_path));
    if (jar_file == nullptr) {
      log_failure("%s: can't open jarfile '%s': ", program_name, jar_file_path->c_str());
      failed = true;
    }
  }

  int listen_port = default_listen_port;
  std::optional<std::string> bind_host = default_listen_host;
  if (!read_listen_address(relay, &bind_host, &listen_port)) failed = true;

  if (run_loaders() != 0) failed = true;
  if (failed) exit_process(1);

  if (browse_port > 0) listen_port = browse_port;
  const char* shown_host = bind_host ? bind_host->c_str() : "INADDR_ANY";
  if (debug_on(debug_connections)) {
    log_printf("%s: bind (%s, %d)\n", program_name, shown_host, listen_port);
  }
  const int listen_socket = bind_port(bind_host ? bind_host->c_str() : nullptr, listen_port);
  if (listen_socket < 0) {
    log_failure("%s: can't bind %s:%d: ", program_name, shown_host, listen_port);
    log_printf("There may be another quellspire or some other proxy running on port %d\n",
               listen_port);
    exit_process(1);
  }
  const std::vector<listener> doors =
      open_doors(relay, listen_socket, bind_host ? bind_host->c_str() : nullptr, listen_port);
  if (doors.empty()) exit_process(1);

  build_status_tail();
  if (log_stream == stdout) log_write(startup_banner);
  accept_loop(doors, relay.multi_threaded == 0);
}
