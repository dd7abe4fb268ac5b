// The pool of kept server connections and the thread that closes the idle
// ones.
#include "relay/server_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "relay/conn.h"
#include "relay/limits.h"
#include "request/gateways.h"
#include "request/parsers.h"

namespace {

using pool_clock = std::chrono::steady_clock;

struct kept_connection {
  server_origin origin;
  server_link link;
  pool_clock::time_point idle_until;
};

std::mutex pool_mutex;
std::condition_variable pool_changed;
// In the order they are due to close, which is also the order they were
// last used in; small enough (pool_total) that a walk costs nothing next to
// a connect.
std::vector<kept_connection> pool;
bool closer_started = false;

void close_kept(int socket) {
  close_socket(socket);
  give_descriptors(1);
}

// Closes the connections whose idle time is up, sleeping until the next one
// is due.
void* closing_thread(void*) {
  std::unique_lock<std::mutex> lock(pool_mutex);
  for (;;) {
    std::vector<int> due;
    const pool_clock::time_point now = pool_clock::now();
    std::erase_if(pool, [&](const kept_connection& kept) {
      if (kept.idle_until > now) return false;
      due.push_back(kept.link.socket);
      return true;
    });
    if (!due.empty()) {
      lock.unlock();
      for (const int socket : due) close_kept(socket);
      lock.lock();
      continue;
    }
    if (pool.empty()) {
      pool_changed.wait(lock);
    } else {
      // A copy: the wait lets go of the lock, and a connection kept meanwhile
      // may move the pool's storage under a reference into it.
      const pool_clock::time_point next_due = pool.front().idle_until;
      pool_changed.wait_until(lock, next_due);
    }
  }
  return nullptr;
}

// True when the server closed the idle connection (or sent something no
// request asked for): it is of no use.
bool is_spent(int socket) {
  pollfd side{socket, POLLIN, 0};
  return poll(&side, 1, 0) != 0;
}

// Everything that must match for a kept connection to serve a request.
bool same_origin(const server_origin& a, const server_origin& b) {
  return a.rules == b.rules && a.key == b.key;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

}  // namespace

server_origin origin_of(const connection_state* csp, const gateway_entry* gateway) {
  const parsed_request& request = csp->request;
  std::string key = lower(text_or_empty(request.host));
  key += '\n' + std::to_string(request.port);
  key += '\n' + std::to_string(gateway->socks_type);
  key += '\n' + (gateway->socks_host ? lower(*gateway->socks_host) : std::string("-"));
  key += '\n' + std::to_string(gateway->socks_port);
  key += '\n' + (gateway->forward_host ? lower(*gateway->forward_host) : std::string("-"));
  key += '\n' + std::to_string(gateway->forward_port);
  key += '\n' + csp->client_addr_text;
  key += '\n' + std::to_string(static_cast<int>(csp->door));
  return server_origin{std::move(key), csp->rules};
}

server_link take_server_connection(const server_origin& origin) {
  std::vector<int> spent;
  server_link found;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    for (size_t i = pool.size(); i-- > 0;) {
      const kept_connection& kept = pool[i];
      if (!same_origin(kept.origin, origin)) continue;
      const server_link link = kept.link;
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      if (is_spent(link.socket)) {
        spent.push_back(link.socket);
        continue;
      }
      found = link;
      break;
    }
  }
  for (const int socket : spent) close_kept(socket);
  // The request counted this descriptor among its own already.
  if (found.socket >= 0) give_descriptors(1);
  return found;
}

namespace {

// Keeps link for origin until idle_until, or closes it as
// keep_server_connection says.
void keep_until(const server_origin& origin, server_link link,
                pool_clock::time_point idle_until) {
  const int socket = link.socket;
  if (!take_descriptors(1)) {
    close_socket(socket);
    return;
  }
  int evicted = -1;
  int refused = -1;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    int same = 0;
    size_t oldest_same = pool.size();
    for (size_t i = 0; i < pool.size(); ++i) {
      if (!same_origin(pool[i].origin, origin)) continue;
      if (same++ == 0) oldest_same = i;
    }
    // A full origin, or a full pool, gives up its oldest.
    size_t drop = pool.size();
    if (same >= pool_per_origin) {
      drop = oldest_same;
    } else if (static_cast<int>(pool.size()) >= pool_total) {
      drop = 0;
    }
    if (drop < pool.size()) {
      evicted = pool[drop].link.socket;
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (!closer_started) closer_started = base::start_thread(closing_thread, nullptr) == 0;
    // Without its closing thread, the pool keeps nothing.
    if (closer_started) {
      // In the order they are due (one held by its browser connection came
      // with some of its idle time spent). The closing thread sleeps until
      // the first is due: only a new first needs to end its sleep.
      size_t place = pool.size();
      while (place > 0 && pool[place - 1].idle_until > idle_until) --place;
      pool.insert(pool.begin() + static_cast<std::ptrdiff_t>(place),
                  kept_connection{origin, link, idle_until});
      if (place == 0) pool_changed.notify_one();
    } else {
      refused = socket;
    }
  }
  if (evicted >= 0) close_kept(evicted);
  if (refused >= 0) close_kept(refused);
}

}  // namespace

void keep_server_connection(const server_origin& origin, server_link link) {
  keep_until(origin, link, pool_clock::now() + std::chrono::seconds(pool_idle_seconds));
}

void held_server::hold(const server_origin& origin, server_link link) {
  // One held for an earlier origin (a request that could not reuse it went
  // elsewhere) goes to the pool.
  to_pool();
  if (!take_descriptors(1)) {
    close_socket(link.socket);
    return;
  }
  origin_ = origin;
  link_ = link;
  idle_until_ = pool_clock::now() + std::chrono::seconds(pool_idle_seconds);
}

server_link held_server::take(const server_origin& origin) {
  if (link_.socket < 0) return {};
  if (!same_origin(origin_, origin)) {
    to_pool();
    return {};
  }
  // The request counts this descriptor among its own.
  give_descriptors(1);
  return std::exchange(link_, server_link{});
}

void held_server::to_pool() {
  if (link_.socket < 0) return;
  give_descriptors(1);
  keep_until(origin_, std::exchange(link_, server_link{}), idle_until_);
}

void held_server::drop() {
  if (link_.socket < 0) return;
  close_kept(std::exchange(link_, server_link{}).socket);
}

int kept_server_connections() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  return static_cast<int>(pool.size());
}
