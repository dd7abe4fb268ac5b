// Request-line parsing, the input buffer, text lists and the header filter
// walk. The connection handler, the header rules and the filters call these
// on the connection's own thread.
#include "request/parsers.h"

#include <cstring>
#include <string_view>

#include "request/host_port.h"
#include "request/log.h"
#include "request/ssplit.h"

int iob_append(connection_state* csp, const char* bytes, int count) {
  iob& in = csp->iob;
  if (count > 0) {
    // The buffer always starts with unread data: consumed lines go now.
    in.buffer.erase(0, in.cur);
    // Goes with the erase: an old offset would skip unread bytes.
    in.cur = 0;
    in.buffer.append(bytes, static_cast<size_t>(count));
  }
  return static_cast<int>(in.buffer.size() - in.cur);
}

size_t iob_unread(const connection_state* csp) {
  return csp->iob.buffer.size() - csp->iob.cur;
}

next_line iob_next_line(connection_state* csp, std::string* line) {
  iob& in = csp->iob;
  const char* start = in.buffer.data() + in.cur;
  const size_t unread = in.buffer.size() - in.cur;
  const void* feed = std::memchr(start, '\n', unread);
  // Nothing is consumed without a line feed, so the partial line stays and is searched again once
  // more bytes are appended.
  if (feed == nullptr) return next_line::more_needed;
  const size_t length = static_cast<const char*>(feed) - start;
  in.cur += length + 1;
  // A carriage return (or a stray NUL) inside the line ends it there.
  const std::string_view text(start, length);
  // The explicit size of 2 keeps the NUL in the set, since a plain literal would end before it.
  // With neither character present, cut is npos and the whole text is kept.
  const size_t cut = text.find_first_of(std::string_view("\r\0", 2));
  const std::string_view kept = text.substr(0, cut);
  if (kept.empty()) return next_line::blank;
  line->assign(kept);
  return next_line::text;
}

// Lines moved before a false return stay in csp->headers, so the caller appends more input and
// calls again to continue the same block.
bool collect_header_lines(connection_state* csp) {
  std::string line;
  for (;;) {
    switch (iob_next_line(csp, &line)) {
      case next_line::blank: return true;
      case next_line::more_needed: return false;
      case next_line::text: text_list_append(&csp->headers, std::move(line)); break;
    }
  }
}

bool header_block_too_long(const connection_state* csp, size_t received) {
  // Both bounds are inclusive: exactly max_header_lines entries still pass.
  return received > max_header_block_bytes || csp->headers.items.size() > max_header_lines;
}

void text_list_append(text_list* list, std::string text) {
  list->items.emplace_back(std::move(text));
}

void text_list_clear(text_list* list) {
  list->items.clear();
  // clear() alone keeps the vector's capacity; this asks for it to be given back.
  list->items.shrink_to_fit();
}

// The first pass adds up the size, two bytes per line for CR LF, so the second appends without
// regrowing. A present but empty line yields a bare CR LF, unlike a none entry.
std::string text_list_join(const text_list& list) {
  size_t length = 0;
  for (const auto& item : list.items) {
    if (item) length += item->size() + 2;
  }
  std::string joined;
  joined.reserve(length);
  for (const auto& item : list.items) {
    if (!item) continue;
    joined += *item;
    joined += "\r\n";
  }
  return joined;
}

// Only the texts are reset; port and is_connect keep their values.
void release_request(parsed_request* request) {
  request->request_line.reset();
  request->method.reset();
  request->host.reset();
  request->path.reset();
  request->version.reset();
  request->host_port.reset();
}

void parse_request_line(const char* line, parsed_request* request) {
  *request = parsed_request{};
  request->request_line = line;

  // The fields point into this copy; assigning them to the request copies them out before it goes
  // away.
  std::string work(line);
  char* fields[10];
  const int count = ssplit(work.data(), " \r\n", fields, 10, true, true);
  if (count == 3) {
    if (strcmp_nocase(fields[0], "connect") == 0) {
      request->is_connect = 1;
      request->method = fields[0];
      request->host_port = fields[1];
      request->version = fields[2];
    } else if (strcmp_nocase(fields[0], "get") == 0 ||
               strcmp_nocase(fields[0], "head") == 0 ||
               strcmp_nocase(fields[0], "post") == 0) {
      request->method = fields[0];
      request->version = fields[2];
      const char* url = fields[1];
      if (strncmp_nocase(url, "http://", 7) == 0) {
        url += 7;
      } else if (strncmp_nocase(url, "https://", 8) == 0) {
        url += 8;
      }
      // "host:81/a" gives host_port "host:81" and path "/a". A URL without a slash sets neither
      // and is rejected below.
      if (const char* slash = std::strchr(url, '/')) {
        request->path = slash;
        request->host_port = std::string(url, slash);
      }
    }
  }
  if (!request->host_port) {
    release_request(request);
  } else {
    split_host_port(*request->host_port, &request->host, &request->port);
    // A path is enough to keep a request without a host, as for the URL "/a". CONNECT sets no
    // path, so without a host it is released.
    if (!request->host && !request->path) release_request(request);
  }
  // Runs after any release, so path is present on every return.
  if (!request->path) request->path.emplace();
}

// The first match wins, so a row whose pattern begins a later row's pattern hides that later row.
const header_rule* find_header_rule(const char* line, const header_rule* table) {
  if (line == nullptr) {
    log_write("bingo!\n");
    return nullptr;
  }
  for (const header_rule* row = table; row->pattern != nullptr; ++row) {
    if (strncmp_nocase(line, row->pattern, static_cast<size_t>(row->length)) == 0) {
      return row;
    }
  }
  return nullptr;
}

std::string filter_headers(const header_rule* table, const header_adder* adders,
                           connection_state* csp) {
  const bool trace = debug_on(debug_header_rules);
  // By index: handlers may append to the connection's other lists.
  for (size_t i = 0; i < csp->headers.items.size(); ++i) {
    std::optional<std::string>& item = csp->headers.items[i];
    if (trace) log_printf("scan: %s", item ? item->c_str() : "");
    const header_rule* row = find_header_rule(item ? item->c_str() : nullptr, table);
    if (row != nullptr) {
      // The handler gets a copy, which stays intact even if the list entry changes while it runs.
      // The entry is present here, because a none entry finds no row.
      const std::string line = *item;
      csp->headers.items[i] = row->handler(*row, line, csp);
    }
    if (trace) log_write("\n");
  }
  // Adders run once the walk is over, so the lines they append do not pass through the table.
  for (const header_adder* adder = adders; *adder != nullptr; ++adder) {
    (*adder)(csp);
  }
  // Joined as a bare CR LF, this is the blank line that ends the block, so it must come after the
  // adders' lines.
  text_list_append(&csp->headers, std::string());
  return text_list_join(csp->headers);
}
