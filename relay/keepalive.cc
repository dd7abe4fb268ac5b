// Kept browser connections: the browser's wish, the Connection line, and the
// idle wait with its list.
#include "relay/keepalive.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "relay/limits.h"
#include "relay/server_pool.h"

namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of line when its field name is name (compared without case).
bool field_value(std::string_view line, std::string_view name, std::string_view* value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !equal_nocase(line.substr(0, colon), name)) return false;
  *value = line.substr(colon + 1);
  return true;
}

// One connection waiting between requests. It lives on its thread's stack
// and links itself into the list (no allocation for a wait); the accept
// thread touches it only under the lock, while it is listed.
struct idle_entry {
  int client;
  bool closed_by_accept = false;
  idle_entry* newer = nullptr;
  idle_entry* older = nullptr;
};

// The waiting connections, oldest first. Guarded by idle_mutex.
struct idle_list_t {
  idle_entry* oldest = nullptr;
  idle_entry* newest = nullptr;
  int count = 0;

  void push_newest(idle_entry* entry) {
    entry->older = newest;
    entry->newer = nullptr;
    (newest ? newest->newer : oldest) = entry;
    newest = entry;
    ++count;
  }
  void unlink(idle_entry* entry) {
    (entry->older ? entry->older->newer : oldest) = entry->newer;
    (entry->newer ? entry->newer->older : newest) = entry->older;
    entry->newer = entry->older = nullptr;
    --count;
  }
};

std::mutex idle_mutex;
idle_list_t idle_list;

}  // namespace

bool browser_asks_keepalive(std::string_view version, const text_list& headers, size_t first) {
  bool keep = version == "HTTP/1.1";
  if (!keep && version != "HTTP/1.0") return false;
  for (size_t i = first; i < headers.items.size(); ++i) {
    if (!headers.items[i]) continue;
    std::string_view value;
    if (!field_value(*headers.items[i], "connection", &value) &&
        !field_value(*headers.items[i], "proxy-connection", &value)) {
      continue;
    }
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view token = trimmed(value.substr(0, comma));
      // A close anywhere wins over a keep-alive anywhere.
      if (equal_nocase(token, "close")) return false;
      if (equal_nocase(token, "keep-alive")) keep = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return keep;
}

std::string with_connection_line(const std::string& block, bool keep) {
  std::string sent = block;
  sent.insert(sent.size() >= 2 ? sent.size() - 2 : 0,
              keep ? connection_keepalive_line : "Connection: close\r\n");
  return sent;
}

bool wait_for_next_request(int client, int timeout_s, held_server* held) {
  using wait_clock = std::chrono::steady_clock;
  idle_entry entry{client};
  {
    std::lock_guard<std::mutex> lock(idle_mutex);
    idle_list.push_newest(&entry);
  }
  const wait_clock::time_point deadline = wait_clock::now() + std::chrono::seconds(timeout_s);
  bool came = false;
  for (;;) {
    const wait_clock::time_point now = wait_clock::now();
    const bool holding = held->socket() >= 0;
    if (holding && now >= held->idle_until()) {
      held->drop();
      continue;
    }
    const wait_clock::time_point wake = holding ? std::min(deadline, held->idle_until()) : deadline;
    // Rounded up: a wait cut short would only spin until the moment came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd sides[2] = {{client, POLLIN, 0}, {held->socket(), POLLIN, 0}};
    const int rc = poll(sides, holding ? 2 : 1,
                        static_cast<int>(std::clamp<long long>(left, 0, 3600 * 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (holding && sides[1].revents != 0) held->drop();
    if (sides[0].revents != 0) {
      came = true;
      break;
    }
    if (rc == 0 && wait_clock::now() >= deadline) break;
  }
  std::lock_guard<std::mutex> lock(idle_mutex);
  // Chosen by the accept loop: it is off the list already, and its socket
  // is shut; a request that came at that moment is not served (a browser
  // sends it again on a new connection, as after any close of a kept one).
  if (entry.closed_by_accept) return false;
  idle_list.unlink(&entry);
  return came;
}

bool close_oldest_idle_browser() {
  std::lock_guard<std::mutex> lock(idle_mutex);
  idle_entry* oldest = idle_list.oldest;
  if (oldest == nullptr) return false;
  idle_list.unlink(oldest);
  oldest->closed_by_accept = true;
  // The waiting thread wakes on the shut socket and closes it itself: the
  // descriptor is never closed under a thread that still uses it.
  shutdown(oldest->client, SHUT_RDWR);
  return true;
}

bool claim_descriptors(long n) {
  if (take_descriptors(n)) return true;
  bool closed = false;
  for (long i = 0; i < n && close_oldest_idle_browser(); ++i) closed = true;
  if (!closed) return false;
  hold_descriptors(n);
  return true;
}

int idle_browsers_now() {
  std::lock_guard<std::mutex> lock(idle_mutex);
  return idle_list.count;
}
