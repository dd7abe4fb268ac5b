// The request model that the connection handler and the filters both work
// on: the connection record, the parsed request line, the text list, the
// input buffer taken line by line, and the walk of a header block through a
// table of header rules and adders. The rows of the tables themselves live in
// relay/header_rules.h; sending the buffer is the relay's (relay/conn.h).
// Nothing here touches a socket.
//
// Threads: a connection_state belongs to the accept thread until its
// connection thread starts, then to that thread, which releases it when the
// connection ends; nothing here locks.
#ifndef MURK_REQUEST_PARSERS_H
#define MURK_REQUEST_PARSERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "request/door.h"

struct rule_files;  // the rule-file versions a request uses (filters/loaders.h)

// A browser's or server's header block may not exceed this many bytes before
// its blank line: without a bound a peer that never ends its header block
// would take the whole process's memory.
constexpr size_t max_header_block_bytes = 1 << 20;
// Nor more lines than this. A line costs its place in the list besides its
// bytes: a block of a million two-byte lines, within the byte bound, would
// hold some thirty times the bound. Ordinary blocks have tens of lines.
constexpr size_t max_header_lines = 16384;

// What the browser gets for a request the relay or the gateway cannot take:
// no request line, an invalid one, a host too long to route, a path that
// decodes to a NUL.
constexpr std::string_view bad_request_reply =
    "HTTP/1.0 400 Invalid header received from browser\n\n";

// The parsed first line of a request. After parse_request_line, request_line
// none means the request is invalid.
struct parsed_request {
  std::optional<std::string> request_line;  // whole line, no line end
  std::optional<std::string> method;        // first word, case as sent
  std::optional<std::string> host;          // host part of host_port
  int port = 0;                             // 80 without port part, 0 without host
  std::optional<std::string> path;          // from the first "/" on, or ""
  std::optional<std::string> version;       // third word
  std::optional<std::string> host_port;     // host[:port] as written
  int is_connect = 0;
};

// A field of the request as text: its value, or an empty text for none.
inline const std::string& text_or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

// A list of owned lines in order. An entry that is none takes part in no
// output: header handlers drop a line by putting none in its place.
struct text_list {
  std::vector<std::optional<std::string>> items;
};

// Bytes received and not yet consumed: buffer[cur..] is unread.
struct iob {
  std::string buffer;
  size_t cur = 0;
};

// One browser connection (always called csp). Created by the accept loop,
// filled by the connection handler and header rules, released by its own
// thread when the connection ends. It owns its sockets: the connection
// thread closes them before it lets go of the record, and a path that does
// not still cannot leak one or close one twice.
struct relay_settings;
struct connection_state {
  connection_state() = default;
  connection_state(const connection_state&) = delete;
  connection_state& operator=(const connection_state&) = delete;

  int may_send_cookies = 0;
  int may_accept_cookies = 0;
  base::unique_fd client_socket;
  base::unique_fd server_socket;  // none while there is no outbound connection
  std::string client_addr_text;  // dotted
  uint32_t client_addr = 0;      // host byte order
  browser_door door = browser_door::murkway_port;  // the listener it came through
  std::optional<std::string> referer_line;
  parsed_request request;
  struct iob iob;
  text_list headers;  // request lines for the server, later the response's
  text_list cookies;  // values of the browser's Cookie lines
  std::optional<std::string> forwarded_for_line;
  // A copy of the browser's whole "Origin:" line, which passes unchanged.
  std::optional<std::string> origin_line;
  // The relay settings in force when the request line arrived, kept for the
  // rest of the request (request/settings.h); none before that.
  std::shared_ptr<const relay_settings> settings;
  // The rule-file versions in force when the request line arrived
  // (current_rule_files), kept to the request's end whatever a reload
  // installs meanwhile; none before that.
  std::shared_ptr<const rule_files> rules;
  // The request goes through the HTTP proxy named by "forward-proxy-auth":
  // Proxy-Authorization and Proxy-Authenticate lines are that proxy's and
  // pass. Set by the connection handler before the headers are filtered.
  bool proxy_auth_upstream = false;
  // The Host rule has put its line into the request for the server.
  bool host_line_sent = false;
};

// Every header handler receives its row, the header line (without line end)
// and the connection, and returns the line to put in its place, or none to
// drop the line. A table ends with a row whose pattern is null.
struct header_rule;
using header_handler = std::optional<std::string> (*)(const header_rule& row,
                                                      const std::string& line,
                                                      connection_state* csp);
struct header_rule {
  const char* pattern;  // lower case, e.g. "cookie:"
  int length;           // how many characters are compared
  header_handler handler;
};
// An adder appends whole lines to csp->headers itself. A list ends with null.
using header_adder = void (*)(connection_state* csp);

// Appends count bytes to the unread data, dropping what was consumed.
// Returns the number of unread bytes now buffered (unchanged for count <= 0).
int iob_append(connection_state* csp, const char* bytes, int count);

// What iob_next_line found.
enum class next_line {
  text,         // *line holds the next line, without its end
  blank,        // an empty line: the end of a header block
  more_needed,  // no complete line buffered yet
};
// Takes the next line ending in a line feed; the line is cut at its first
// carriage return. *line is set only for next_line::text.
next_line iob_next_line(connection_state* csp, std::string* line);
// Bytes buffered and not yet consumed.
size_t iob_unread(const connection_state* csp);
// Moves the lines of a header block from the iob into csp->headers. True once
// its blank line has come.
bool collect_header_lines(connection_state* csp);
// True once a header block still without its blank line has outgrown its
// bounds: received bytes of it read, or the lines collected in csp->headers.
bool header_block_too_long(const connection_state* csp, size_t received);

void text_list_append(text_list* list, std::string text);
void text_list_clear(text_list* list);
// Every present line followed by CR LF.
std::string text_list_join(const text_list& list);

// Parses a request line into request. An invalid line leaves request_line
// (and every text but path) none; path is then "".
void parse_request_line(const char* line, parsed_request* request);
// Sets the request's texts to none.
void release_request(parsed_request* request);

// The first row of table whose pattern matches line as a case-insensitive
// prefix over the row's length, or null. A null line prints "bingo!\n".
const header_rule* find_header_rule(const char* line, const header_rule* table);
// Runs csp->headers through table (a matching row's handler replaces or
// drops the line), then every adder, appends the empty line and returns the
// joined block. csp->headers stays filled.
std::string filter_headers(const header_rule* table, const header_adder* adders,
                           connection_state* csp);

#endif  // MURK_REQUEST_PARSERS_H
