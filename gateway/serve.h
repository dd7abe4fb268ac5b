// The gateway request handler: the gateway page, robots.txt, the web-blocking
// switches, and keys fetched from the node and streamed to the browser, split
// files with byte ranges. Runs on the connection thread of each request; the
// settings it reads are fixed before the listener starts.
#ifndef MURK_GATEWAY_SERVE_H
#define MURK_GATEWAY_SERVE_H

#include <cstdint>
#include <string>

// Stores the gateway's own copy of the gateway page path. Called once by
// start-up before the listener starts.
void set_gateway_page(const char* path);

// Answers one gateway request completely on client_socket: the gateway page
// for an empty path, "", "/" or "gloamer/"; 404 for robots.txt; the switches
// "block?PASSWORD" and "noblock?PASSWORD"; anything else is a key (after a
// leading "?key=" and from the first "&" on are dropped). host_copy is not
// used; path is shortened in place; header_text (or null) is read for a
// Range line. Returns 0, or -1 after a 404 page.
int gateway_serve(const char* host_copy, char* path, const char* header_text,
                  int client_socket);

// Writes the 404 page and prints "404: name" on standard output.
void send_not_found(int client_socket, const char* name);

// Makes the site part of a map key a "//" path: "MSK@SSK@k/site/page" becomes
// "MSK@SSK@k/site//page" and "MSK@SSK@k/site/" becomes "MSK@SSK@k/site//";
// other keys stay. Returns 0, or -1 (key unchanged) when the rewrite would
// not fit: more than 255 characters after the site's "/", or a result longer
// than 511 characters.
int map_key_rewrite(std::string& key);

// The browser's "Range: bytes=" line, as written.
struct byte_range {
  bool requested = false;     // a Range line with a "-" was found
  int64_t suffix_length = -1;  // "bytes=-N": N (the last N bytes); else -1
  int64_t start = 0;
  int64_t end = -1;  // -1: up to the last byte
};

// Reads the first line of header_text (or none) that begins with
// "Range: bytes=" (any letter case) and its first range. "bytes=S-" gives S
// to -1, "bytes=S-E" S to E (an E below S gives -1), "bytes=-N" the suffix N.
// Numbers are their leading decimal digits, capped at INT64_MAX.
byte_range parse_byte_range(const char* header_text);

// What to answer for a split file of size bytes.
struct range_answer {
  int status = 200;   // 200 whole file, 206 a part, 416 nothing to serve
  int64_t first = 0;  // first byte sent
  int64_t last = -1;  // last byte sent (size - 1 for the whole file)
};

// No range: 200 with 0 to size - 1. A range starting at or past the end, or
// a suffix of 0 bytes: 416. Otherwise 206, with an end past the last byte
// cut to it and a suffix longer than the file taken as the whole file.
range_answer select_byte_range(const byte_range& range, int64_t size);

#endif  // MURK_GATEWAY_SERVE_H
