// Kept browser connections: whether a request asks for its connection to
// stay open, the line that tells the browser what the relay decided, and the
// idle wait between two requests, with the list of idle connections that the
// accept loop closes first when descriptors run short.
//
// Threads: the idle list is shared by every connection thread (each adds and
// removes itself) and the accept thread (which closes the oldest); one lock
// guards it and is held for no I/O but a shutdown.
#ifndef MURK_RELAY_KEEPALIVE_H
#define MURK_RELAY_KEEPALIVE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "request/parsers.h"

constexpr char connection_keepalive_line[] = "Connection: keep-alive\r\n";

// True when the browser asks to keep its connection after this request:
// HTTP/1.1 without a "close" token, or HTTP/1.0 with a "keep-alive" token,
// in its Connection or Proxy-Connection lines (headers from index first on,
// as the browser sent them).
bool browser_asks_keepalive(std::string_view version, const text_list& headers, size_t first);

// A header block ending in its empty CR LF line, with "Connection:
// keep-alive" (keep) or "Connection: close" put before that line.
std::string with_connection_line(const std::string& block, bool keep);

class held_server;

// Waits up to timeout_s seconds for the browser's next request on client,
// listed as idle meanwhile. True when the socket became readable: a byte
// came (it stays unread), or the browser closed or reset it, which the next
// read tells. False when the time passed or the accept loop chose this
// connection to close. Meanwhile the server connection in *held, if any,
// is watched: it is dropped when the server closes it or sends anything
// (no request asked for it), or once its idle time is up.
bool wait_for_next_request(int client, int timeout_s, held_server* held);

// The accept loop, short of descriptors: ends the wait of the connection
// idle longest (its thread then closes it). False when none is idle.
bool close_oldest_idle_browser();

// Takes n descriptors of the budget (relay/limits.h). Short of them, closes
// up to n idle kept connections and holds the n from the reserve until they
// have gone. False, with nothing taken, when none was idle.
bool claim_descriptors(long n);

// How many connections wait between requests now.
int idle_browsers_now();

#endif  // MURK_RELAY_KEEPALIVE_H
