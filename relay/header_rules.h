// The header rule tables and the client adder list that the connection
// handler runs the browser's and the server's header blocks through: the
// lines that identify the user are removed or rewritten, the browser's
// cookies are collected and sent again in one line, cookies that servers set
// are recorded in the jar file, and connection-management lines go. The walk
// itself is filter_headers (request/parsers.h).
//
// Threads: handlers and adders run on their connection's thread, touch only
// that connection's record and the read-only settings, and write the jar file
// and the trace one whole record or word per call.
#ifndef MURK_RELAY_HEADER_RULES_H
#define MURK_RELAY_HEADER_RULES_H

#include <string>

#include "request/parsers.h"

// What a User-Agent line becomes without a "user-agent" setting that keeps it.
constexpr char default_user_agent_line[] = "User-Agent: Mozilla/3.01Gold (Macintosh; I; 68K)";

// Rules for the browser's header lines, ended by a row with a null pattern.
extern const header_rule client_header_rules[];
// Rules for the server's response header lines.
extern const header_rule server_header_rules[];
// Adders run after the browser's lines, ended by null: the cookie line, the
// X-Forwarded-For line and the configured extra lines, in this order.
extern const header_adder client_header_adders[];
// The server side has no adders.
extern const header_adder no_header_adders[];

// The relay serves one request per connection. A browser or server that
// would keep the connection for another request learns otherwise from this
// line, which ends every header block the relay sends on (CONNECT aside):
// a kept connection would carry the browser's next request, unfiltered, to
// the first request's server, whatever host it names.
constexpr char connection_close_line[] = "Connection: close\r\n";
// A filtered header block (ending in its empty line) with the relay's
// "Connection: close" after every other line.
std::string with_connection_close(const std::string& block);

#endif  // MURK_RELAY_HEADER_RULES_H
