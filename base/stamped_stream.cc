// Stamped streams through fopencookie: the write function puts the time in
// front of each piece that begins a line and passes the bytes on with
// write(2), so nothing waits in a second buffer.
#include "base/stamped_stream.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

namespace base {

namespace {

struct stamp_cookie {
  int fd = -1;
  // Whether the next byte begins a line. stdio holds the stream's lock
  // around each write, but that lock is glibc's own; this one states it.
  std::mutex mutex;
  bool at_line_start = true;
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t stamped_write(void* cookie, const char* data, size_t size) {
  auto* stamp = static_cast<stamp_cookie*>(cookie);
  std::lock_guard<std::mutex> hold(stamp->mutex);
  std::string_view rest(data, size);
  // One write per piece keeps a line and its stamp together.
  std::string out;
  while (!rest.empty()) {
    if (stamp->at_line_start) out += line_stamp(now_ms());
    const size_t end = rest.find('\n');
    const size_t take = end == std::string_view::npos ? rest.size() : end + 1;
    out.append(rest.substr(0, take));
    stamp->at_line_start = end != std::string_view::npos;
    rest.remove_prefix(take);
  }
  if (!write_all(stamp->fd, out)) return -1;
  return static_cast<ssize_t>(size);
}

int stamped_close(void* cookie) {
  delete static_cast<stamp_cookie*>(cookie);
  return 0;
}

}  // namespace

std::string line_stamp(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03dZ ", static_cast<int>(ms % 1000));
  return text;
}

FILE* open_stamped_stream(int fd) {
  auto cookie = std::make_unique<stamp_cookie>();
  cookie->fd = fd;
  cookie_io_functions_t functions{};
  functions.write = stamped_write;
  functions.close = stamped_close;
  FILE* stream = fopencookie(cookie.get(), "w", functions);
  if (stream == nullptr) return nullptr;
  cookie.release();  // the stream's close deletes it
  std::setvbuf(stream, nullptr, _IOLBF, 0);
  return stream;
}

int stamp_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = open_stamped_stream(STDOUT_FILENO);
  FILE* err = open_stamped_stream(STDERR_FILENO);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return -1;
  }
  // glibc's stdout and stderr are plain variables that every printf reads.
  stdout = out;
  stderr = err;
  return 0;
}

}  // namespace base
