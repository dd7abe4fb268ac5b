// The descriptor limit, the connection cap and the count of connections.
#include "relay/limits.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>

int connection_limit = 0;

namespace {

std::atomic<int> open_connections{0};
// Unbounded until start-up sets it (tests and fuzz targets that serve
// connections without the accept loop).
long budget_of_descriptors = std::numeric_limits<long>::max() / 2;
std::atomic<long> held_descriptors{0};

// Each connection thread allocates from one of the allocator's arenas, which
// keep what they were given when the thread ends. After a burst of at least
// this many connections at once, the last one to end hands the free pages
// back to the system, so a relay that served thousands of browsers idles
// small again; a browser or two at a time never pays for it.
constexpr int burst_connections = 64;
constexpr useconds_t trim_delay_us = 500 * 1000;
// The most connections open at once since the pages were last handed back.
std::atomic<int> peak_since_trim{0};

// The accept thread's alone.
std::chrono::steady_clock::time_point last_refusal_line{};
int refused_since_line = 0;

// The most descriptors a process may have open at all.
long kernel_descriptor_ceiling() {
  long ceiling = 1048576;
  if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
    long value = 0;
    if (std::fscanf(file, "%ld", &value) == 1 && value > 0) ceiling = value;
    std::fclose(file);
  }
  return ceiling;
}

}  // namespace

long raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = static_cast<rlim_t>(kernel_descriptor_ceiling());
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
    return limit.rlim_cur == RLIM_INFINITY ? kernel_descriptor_ceiling()
                                           : static_cast<long>(limit.rlim_cur);
  }
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return static_cast<long>(limit.rlim_cur);
  return static_cast<long>(wanted);
}

void limit_allocator_arenas() { mallopt(M_ARENA_MAX, allocator_arenas); }

long descriptor_budget(long descriptor_limit, long reserve) {
  const long budget = descriptor_limit - reserve;
  return budget < descriptors_per_connection ? descriptors_per_connection : budget;
}

void set_descriptor_budget(long budget) { budget_of_descriptors = budget; }

bool take_descriptors(long n) {
  long held = held_descriptors.load();
  do {
    if (held + n > budget_of_descriptors) return false;
  } while (!held_descriptors.compare_exchange_weak(held, held + n));
  return true;
}

void hold_descriptors(long n) { held_descriptors.fetch_add(n); }
void give_descriptors(long n) { held_descriptors.fetch_sub(n); }
long descriptors_held_now() { return held_descriptors.load(); }

int connections_now() { return open_connections.load(); }
void connection_started() {
  const int open = open_connections.fetch_add(1) + 1;
  int peak = peak_since_trim.load(std::memory_order_relaxed);
  while (open > peak && !peak_since_trim.compare_exchange_weak(peak, open)) {
  }
}

void connection_ended() {
  if (open_connections.fetch_sub(1) != 1) return;
  if (peak_since_trim.load(std::memory_order_relaxed) < burst_connections) return;
  // One thread trims even when several see the count reach zero.
  if (peak_since_trim.exchange(0) >= burst_connections) {
    // The burst's other threads are still on their way out, freeing their
    // thread-local buffers and caches: what they free after the trim would
    // stay. This thread holds nothing while it waits.
    usleep(trim_delay_us);
    malloc_trim(0);
  }
}

bool refusal_line_due(std::chrono::steady_clock::time_point now, int* refused) {
  ++refused_since_line;
  if (last_refusal_line != std::chrono::steady_clock::time_point{} &&
      now - last_refusal_line < std::chrono::seconds(1)) {
    return false;
  }
  last_refusal_line = now;
  *refused = refused_since_line;
  refused_since_line = 0;
  return true;
}
