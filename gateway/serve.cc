// The gateway request handler: turns a gateway path into the gateway page, a
// web-blocking switch or a key, opens the key through the node client library
// and streams it to the browser. Split-file bodies come from splitfile.h; the
// walk through metadata and redirects is the library's.
#include "gateway/serve.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "gateway/blocking.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "gateway/splitfile.h"
#include "nodelib/mwp.h"

namespace {

// A key of 512 characters or more is refused rather than cut: a cut key is
// a different key.
constexpr size_t key_limit = 511;
// The part of a map key after its site name, moved to make room for a "/".
constexpr size_t map_tail_limit = 255;
constexpr size_t page_piece_bytes = 1024;
constexpr int body_piece_bytes = 4096;
// Keys of at least this many data bytes stream through a reader thread that
// fills pipe_slots pieces of pipe_piece_bytes ahead of the sends.
constexpr int pipe_threshold_bytes = 1 << 20;
constexpr int pipe_piece_bytes = 65536;
constexpr size_t pipe_slots = 4;
// The reader runs the node library's reply reader like a connection thread
// does; sanitizers enlarge its frames.
#ifdef MURK_SANITIZER_BUILD
constexpr size_t reader_stack_bytes = 1024 * 1024;
#else
constexpr size_t reader_stack_bytes = 64 * 1024;
#endif

constexpr std::string_view gateway_page_head =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n";

constexpr std::string_view not_found_page =
    "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Page Not Found</title>\n"
    "</head><body>\n"
    "<h1>Page Not Found</h1>\n"
    "<h3>Sorry, but I was unable to find the Murkway page you requested</h3>\n"
    "</body></html>\n";

constexpr std::string_view key_status_head = "HTTP/1.0 200 OK\nConnection: close\n";

// The heads of a split file's answers. Placeholders: Content-Length, then
// the first byte, last byte and size of Content-Range. The whole file goes
// out as 200 with a Content-Range without unit; a part is a standard 206, so
// resumed downloads and seeking players get the bytes they asked for and
// not a body they would take for the whole file. The 416 takes the size.
constexpr char split_whole_head[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Length: %lld\n"
    "Accept-Ranges: bytes\nContent-Range: %lld-%lld/%lld\n";
constexpr char split_part_head[] =
    "HTTP/1.0 206 Partial Content\nConnection: close\nContent-Length: %lld\n"
    "Accept-Ranges: bytes\nContent-Range: bytes %lld-%lld/%lld\n";
constexpr char split_unsatisfiable_reply[] =
    "HTTP/1.0 416 Range Not Satisfiable\nConnection: close\n"
    "Content-Length: 0\nAccept-Ranges: bytes\nContent-Range: bytes */%lld\n\n";
constexpr char content_disposition_line[] =
    "Content-Disposition: attachment; filename=\"%s\"\n";

// Written by start-up before the listener starts, read-only afterwards.
std::string gateway_page_path;

// The request's own handle: the key is closed and the handle destroyed on
// every way out.
class handle_owner {
 public:
  handle_owner() : handle_(std::make_unique<mwp::NodeHandle>()) {
    mwp::mwpInitHandle(handle_.get());
    mwp::mwpSetHopsToLive(handle_.get(), gateway_hops_to_live);
  }
  ~handle_owner() {
    if (handle_->openMode != 0) mwp::mwpCloseKey(handle_.get());
    mwp::mwpDestroyHandle(handle_.get());
  }
  handle_owner(const handle_owner&) = delete;
  handle_owner& operator=(const handle_owner&) = delete;
  mwp::NodeHandle* get() const { return handle_.get(); }

 private:
  std::unique_ptr<mwp::NodeHandle> handle_;
};

[[gnu::format(printf, 1, 2)]] std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int wanted = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (wanted > 0) {
    text.resize(static_cast<size_t>(wanted) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(wanted));
  }
  va_end(again);
  return text;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// A name from the browser reaches the console with its control bytes shown
// as "?", so a request cannot write terminal escapes or fake lines there.
void console_line(const char* tag, const char* name) {
  std::string shown(name);
  for (char& c : shown) {
    if (is_control(c)) c = '?';
  }
  std::printf("%s: %s\n", tag, shown.c_str());
  std::fflush(stdout);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

int send_gateway_page(int client_socket) {
  std::unique_ptr<FILE, file_closer> file(std::fopen(gateway_page_path.c_str(), "rb"));
  if (!file) {
    mwp::mwpLog(mwp::mwpLogError, "Can't find default page at '%s'",
                gateway_page_path.c_str());
    send_not_found(client_socket, gateway_page_path.c_str());
    return -1;
  }
  send_piece(client_socket, gateway_page_head);
  std::string piece(page_piece_bytes, '\0');
  for (;;) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
    if (got == 0) break;
    if (send_piece(client_socket, std::string_view(piece.data(), got)) < 0) break;
  }
  mwp::mwpLog(mwp::mwpLogCritical, "No key - sending default gateway page");
  return 0;
}

// The header lines that follow the status block of a document: its file
// name, then its type or nothing; the empty line ends the block.
std::string document_tail(const mwp::NodeHandle* handle, bool split_file) {
  std::string tail;
  if (split_file) {
    const char* filename = mwp::mwpGetField(handle->document, "Info.Filename");
    if (filename != nullptr) tail += format_text(content_disposition_line, filename);
  }
  if (!handle->mimeType.empty()) {
    tail += "Content-Type: ";
    tail += handle->mimeType;
    tail += "\n";
  }
  tail += "\n";
  return tail;
}

// Streams on the calling thread alone: small keys, and the fallback when no
// second thread can be had.
int64_t stream_key_serially(mwp::NodeHandle* handle, int client_socket) {
  std::string piece(body_piece_bytes, '\0');
  int64_t total = 0;
  for (;;) {
    const int got = mwp::mwpReadKey(handle, piece.data(), body_piece_bytes);
    if (got < 1) break;
    // The browser has gone: reading the rest from the node would be wasted.
    if (send_piece(client_socket,
                   std::string_view(piece.data(), static_cast<size_t>(got))) < 0) {
      break;
    }
    total += got;
  }
  return total;
}

// A large key's data on its way from the node to the browser. A reader
// thread fills the slots from the node while the connection thread sends
// those already filled, so receiving and sending run on two cores instead of
// taking turns. Slots change hands through the two counters; the mutex
// guards the counters and flags only and is never held across I/O.
struct body_pipe {
  mwp::NodeHandle* handle = nullptr;  // used by the reader thread alone
  std::array<std::string, pipe_slots> slots;
  std::array<int, pipe_slots> lengths{};  // written by the reader before filled
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t filled = 0;       // pieces published by the reader
  uint64_t sent = 0;         // pieces the sender is done with
  bool reader_done = false;  // the node's data ended, or the sender left
  bool sender_gone = false;  // the browser went away: stop reading
};

void* read_body(void* argument) {
  body_pipe& pipe = *static_cast<body_pipe*>(argument);
  for (;;) {
    size_t slot = 0;
    {
      std::unique_lock<std::mutex> hold(pipe.mutex);
      pipe.changed.wait(hold, [&] {
        return pipe.sender_gone || pipe.filled - pipe.sent < pipe_slots;
      });
      if (pipe.sender_gone) break;
      slot = pipe.filled % pipe_slots;
    }
    const int got = mwp::mwpReadKey(pipe.handle, pipe.slots[slot].data(), pipe_piece_bytes);
    if (got < 1) break;
    std::lock_guard<std::mutex> hold(pipe.mutex);
    pipe.lengths[slot] = got;
    ++pipe.filled;
    pipe.changed.notify_all();
  }
  std::lock_guard<std::mutex> hold(pipe.mutex);
  pipe.reader_done = true;
  pipe.changed.notify_all();
  return nullptr;
}

// Starts the reader joinable on a small stack, like every thread of the
// process. False when the thread cannot be had.
bool start_reader(pthread_t* thread, body_pipe* pipe) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool started = pthread_attr_setstacksize(&attributes, reader_stack_bytes) == 0 &&
                       pthread_create(thread, &attributes, read_body, pipe) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

int64_t stream_key(mwp::NodeHandle* handle, int client_socket) {
  // A thread costs more than it saves on a page of a few kilobytes.
  if (handle->dataLength < pipe_threshold_bytes) {
    return stream_key_serially(handle, client_socket);
  }
  auto pipe = std::make_unique<body_pipe>();
  pipe->handle = handle;
  for (std::string& slot : pipe->slots) slot.resize(pipe_piece_bytes);
  pthread_t reader;
  if (!start_reader(&reader, pipe.get())) return stream_key_serially(handle, client_socket);

  int64_t total = 0;
  for (;;) {
    size_t slot = 0;
    {
      std::unique_lock<std::mutex> hold(pipe->mutex);
      pipe->changed.wait(hold, [&] { return pipe->sent < pipe->filled || pipe->reader_done; });
      if (pipe->sent == pipe->filled) break;
      slot = pipe->sent % pipe_slots;
    }
    const int length = pipe->lengths[slot];
    const bool delivered =
        send_piece(client_socket,
                   std::string_view(pipe->slots[slot].data(), static_cast<size_t>(length))) >= 0;
    std::lock_guard<std::mutex> hold(pipe->mutex);
    if (!delivered) {
      pipe->sender_gone = true;
      pipe->changed.notify_all();
      break;
    }
    total += length;
    ++pipe->sent;
    pipe->changed.notify_all();
  }
  // The key is closed next, so the reader must be out of the handle first. A
  // reader inside mwpReadKey returns once the node sends or closes.
  pthread_join(reader, nullptr);
  return total;
}

// Answers a split-file key whose layout is known. Returns the body total.
int64_t serve_split_file(mwp::NodeHandle* handle, const split_layout& layout,
                         const char* header_text, int client_socket) {
  const long long size = layout.size;
  const range_answer answer =
      select_byte_range(parse_byte_range(header_text), layout.size);
  if (answer.status == 416) {
    send_piece(client_socket, format_text(split_unsatisfiable_reply, size));
    return 0;
  }
  const long long first = answer.first;
  const long long last = answer.last;
  std::string head =
      answer.status == 206
          ? format_text(split_part_head, last - first + 1, first, last, size)
          : format_text(split_whole_head, size, first, last, size);
  head += document_tail(handle, true);
  if (send_piece(client_socket, head) < 0) return 0;
  // To the end is asked as -1, the form the fetch takes for the whole tail.
  const int64_t range_end = answer.last >= layout.size - 1 ? -1 : answer.last;
  return splitfile_fetch(handle, split_working_threads, split_total_threads,
                         client_socket, answer.first, range_end);
}

int64_t leading_number(std::string_view text) {
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void set_gateway_page(const char* path) {
  gateway_page_path = path != nullptr ? path : "";
}

void send_not_found(int client_socket, const char* name) {
  send_piece(client_socket, not_found_page);
  console_line("404", name);
}

int map_key_rewrite(std::string& key) {
  constexpr std::string_view marker = "MSK@SSK@";
  const size_t at = key.find(marker);
  if (at == std::string::npos) return 0;
  const size_t first = key.find('/', at + marker.size());
  if (first == std::string::npos || first + 1 >= key.size()) return 0;
  const size_t second = key.find('/', first + 2);
  if (second == std::string::npos) return 0;
  if (second + 1 < key.size() && key[second + 1] == '/') return 0;
  if (key.size() - (second + 1) > map_tail_limit) return -1;
  if (key.size() + 1 > key_limit) return -1;
  key.insert(second + 1, 1, '/');
  return 0;
}

byte_range parse_byte_range(const char* header_text) {
  byte_range range;
  if (header_text == nullptr) return range;
  std::string lower(header_text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Only a line that begins with the name counts: the request line and
  // other headers ("If-Range: bytes=...", a path) may carry the same text.
  constexpr std::string_view name = "range: bytes=";
  size_t at = 0;
  for (;;) {
    at = lower.find(name, at);
    if (at == std::string::npos) return range;
    if (at == 0 || lower[at - 1] == '\n') break;
    ++at;
  }
  const size_t spec_start = at + name.size();
  size_t line_end = lower.find('\n', spec_start);
  if (line_end == std::string::npos) line_end = lower.size();
  if (line_end > spec_start && lower[line_end - 1] == '\r') --line_end;
  const std::string_view spec(lower.data() + spec_start, line_end - spec_start);

  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return range;
  range.requested = true;
  const std::string_view start_text = spec.substr(0, dash);
  const std::string_view end_text = spec.substr(dash + 1);
  const bool end_has_digits = !end_text.empty() && end_text[0] >= '0' && end_text[0] <= '9';
  if (start_text.empty() && end_has_digits) {
    range.suffix_length = leading_number(end_text);
    return range;
  }
  range.start = leading_number(start_text);
  if (!end_text.empty()) {
    range.end = leading_number(end_text);
    if (range.end < range.start) range.end = -1;
  }
  return range;
}

range_answer select_byte_range(const byte_range& range, int64_t size) {
  range_answer answer;
  answer.last = size - 1;
  if (!range.requested) return answer;
  if (range.suffix_length >= 0) {
    if (range.suffix_length == 0 || size <= 0) {
      answer.status = 416;
      return answer;
    }
    answer.status = 206;
    answer.first = range.suffix_length >= size ? 0 : size - range.suffix_length;
    return answer;
  }
  if (range.start >= size) {
    answer.status = 416;
    return answer;
  }
  answer.status = 206;
  answer.first = range.start;
  if (range.end >= 0 && range.end < size) answer.last = range.end;
  return answer;
}

int gateway_serve(const char* /*host_copy*/, char* path, const char* header_text,
                  int client_socket) {
  char empty_path[1] = {'\0'};
  if (path == nullptr) path = empty_path;
  if (std::strncmp(path, "?key=", 5) == 0) {
    std::memmove(path, path + 5, std::strlen(path + 5) + 1);
  }
  if (char* amp = std::strchr(path, '&')) *amp = '\0';
  const std::string_view request(path);

  if (request == "robots.txt") {
    send_not_found(client_socket, "robots.txt");
    return -1;
  }
  if (request.empty() || request == "gloamer/" || request == "/") {
    return send_gateway_page(client_socket);
  }
  // The password is already %-decoded and ends at the first "&".
  if (starts_with(request, "block?")) {
    change_blocking(1, client_socket, path + 6);
    return 0;
  }
  if (starts_with(request, "noblock?")) {
    change_blocking(0, client_socket, path + 8);
    return 0;
  }

  if (request.size() > key_limit) {
    send_not_found(client_socket, path);
    return -1;
  }
  // Node messages are lines: a decoded line feed in a key would end the
  // key's field and let the rest of the path write fields of its own.
  if (std::any_of(request.begin(), request.end(), is_control)) {
    send_not_found(client_socket, path);
    return -1;
  }
  std::string key(request);
  if (map_key_rewrite(key) != 0) {
    send_not_found(client_socket, key.c_str());
    return -1;
  }

  handle_owner owner;
  mwp::NodeHandle* handle = owner.get();
  if (mwp::mwpOpenKey(handle, key.c_str(), mwp::mwpModeRead) != 0) {
    send_not_found(client_socket, key.c_str());
    return -1;
  }

  const bool split_file =
      handle->document != nullptr && handle->document->kind == mwp::mwpDocSplitFile;
  int64_t total = 0;
  if (split_file) {
    // The status line waits for the layout: a manifest that cannot be
    // served gets the 404 page before any header.
    const std::optional<split_layout> layout = read_split_layout(handle->document);
    if (!layout) {
      send_not_found(client_socket, key.c_str());
      return -1;
    }
    console_line("200", key.c_str());
    total = serve_split_file(handle, *layout, header_text, client_socket);
  } else {
    console_line("200", key.c_str());
    std::string head(key_status_head);
    head += document_tail(handle, false);
    if (send_piece(client_socket, head) >= 0) total = stream_key(handle, client_socket);
  }
  mwp::mwpLog(mwp::mwpLogNormal, "Total %lld bytes from %s",
              static_cast<long long>(total), key.c_str());
  return 0;
}
