// The relay's cap on browser connections: the descriptor limit raised at
// start, the cap worked out from it (and "max-connections", whose deadline
// siblings are in request/settings.h), the count of connections being
// served, and the memory a burst of them leaves behind.
//
// Threads: the cap is written on the main thread before any connection
// thread starts, and read-only afterwards; the count is changed by the
// accept thread and by every connection thread as it ends.
#ifndef MURK_RELAY_LIMITS_H
#define MURK_RELAY_LIMITS_H

#include <chrono>

// A browser connection costs at most this many descriptors: its socket, the
// server's socket and a pipe pair (a gateway request: its socket and the
// node's, and for split files a wake-up descriptor).
constexpr long descriptors_per_connection = 4;
// Descriptors kept back from the connections: standard streams, the
// listener, log, jar and rule files, the insertion manager's, and room to
// accept a connection that must be refused. The split files' block threads
// (one node connection each, "-t" of them at most) come on top.
constexpr long descriptor_reserve = 32;

// Raises the soft descriptor limit to the hard one (to the kernel's largest
// when the hard one is unlimited). Returns the soft limit now in force.
long raise_descriptor_limit();

// Caps the allocator's arenas at allocator_arenas. Left alone it makes up to
// eight per core, and each arena a burst of connection threads touched keeps
// some hundreds of KiB for good: on 15 cores, 120 arenas held 30 to 45 MiB
// after 2000 browsers had gone, a different amount after every burst.
constexpr int allocator_arenas = 8;
void limit_allocator_arenas();

// (descriptor_limit - reserve) / descriptors_per_connection, at least 1, and
// at most lower_cap when that is above 0.
int connection_cap(long descriptor_limit, long reserve, int lower_cap);

// Set by start-up from connection_cap; read by the accept loop.
extern int connection_limit;

// The accept loop counts a connection it hands to a thread (or serves in
// place); the thread takes it off as it ends. The last to end after a burst
// of connections hands the allocator's free pages back to the system.
int connections_now();
void connection_started();
void connection_ended();

// The accept thread's log line for refused browsers, at most one a second:
// true when a line is due now; refused counts the ones since the last line.
bool refusal_line_due(std::chrono::steady_clock::time_point now, int* refused);

#endif  // MURK_RELAY_LIMITS_H
