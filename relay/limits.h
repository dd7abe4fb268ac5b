// The relay's limits on browser connections: the descriptor limit raised at
// start, the descriptor budget worked out from it and the descriptors the
// connections hold now, the cap of "max-connections" (whose deadline
// siblings are in request/settings.h), the count of connections being
// served, and the memory a burst of them leaves behind.
//
// Threads: the budget and the cap are written on the main thread before any
// connection thread starts, and read-only afterwards; the counts are changed
// by the accept thread and by every connection thread.
#ifndef MURK_RELAY_LIMITS_H
#define MURK_RELAY_LIMITS_H

#include <chrono>

// A browser connection costs at most this many descriptors: its socket, the
// server's socket and a pipe pair (a gateway request: its socket and the
// node's, and for split files a wake-up descriptor). It holds only its
// browser's socket until a request needs the rest, and again between two
// requests of a kept connection.
constexpr long descriptors_per_connection = 4;
constexpr long browser_descriptors = 1;
constexpr long request_descriptors = descriptors_per_connection - browser_descriptors;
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

// The descriptors the connections may hold together: descriptor_limit -
// reserve, at least what one connection being served holds.
long descriptor_budget(long descriptor_limit, long reserve);

// Start-up sets the budget; connections take descriptors from it as they
// need them and give them back as they close them. take_descriptors fails
// when the budget has not n left; hold_descriptors takes n whatever is left
// (from the reserve, while idle connections chosen to close go).
void set_descriptor_budget(long budget);
bool take_descriptors(long n);
void hold_descriptors(long n);
void give_descriptors(long n);
long descriptors_held_now();

// "max-connections": the most browser connections at once, 0 for no cap
// but the descriptors'. Set by start-up; read by the accept loop.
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
