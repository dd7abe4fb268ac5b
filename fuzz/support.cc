#include "fuzz/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "base/log.h"
#include "request/log.h"

namespace fuzz {

namespace {

std::string folder;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

const std::string& scratch_folder() {
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/murk-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    folder = pattern;
    std::atexit(remove_folder);
  }
  return folder;
}

std::string write_scratch_file(const std::string& name, const uint8_t* bytes, size_t size) {
  static time_t stamp = 1000000000;
  const std::string path = scratch_folder() + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  ++stamp;
  const timespec times[2] = {{stamp, 0}, {stamp, 0}};
  if (futimens(fd, times) != 0) __builtin_trap();
  close(fd);
  return path;
}

std::vector<std::string> line_pieces(const uint8_t* bytes, size_t size) {
  constexpr size_t piece_bytes = 511;
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && end - at < piece_bytes && bytes[end] != '\n') ++end;
    if (end < size && end - at < piece_bytes) ++end;  // the line feed
    pieces.emplace_back(reinterpret_cast<const char*>(bytes) + at, end - at);
    at = end;
  }
  return pieces;
}

void require_own_markup(std::string_view page, std::initializer_list<std::string_view> tags) {
  // Pages are long: the search goes through memchr and one set lookup per
  // tag, which the fuzzer does not trace byte by byte.
  const std::unordered_set<std::string_view> known(tags.begin(), tags.end());
  constexpr std::string_view link = "<a href=\"";
  size_t at = 0;
  for (;;) {
    const size_t open = page.find('<', at);
    const size_t close = page.find('>', at);
    if (open == std::string_view::npos) {
      if (close != std::string_view::npos) __builtin_trap();  // a stray ">"
      return;
    }
    if (close == std::string_view::npos || close < open) __builtin_trap();
    if (page.find('<', open + 1) < close) __builtin_trap();  // "<" inside a tag
    const std::string_view tag = page.substr(open, close - open + 1);
    if (known.count(tag) == 0) {
      // '<a href="TARGET">': the target holds no quote.
      if (tag.size() < link.size() + 2 || tag.substr(0, link.size()) != link ||
          tag[tag.size() - 2] != '"' ||
          tag.substr(link.size(), tag.size() - link.size() - 2).find('"') != std::string_view::npos) {
        __builtin_trap();
      }
    }
    at = close + 1;
  }
}

void quiet_logs() {
  static FILE* nowhere = std::fopen("/dev/null", "w");
  if (nowhere == nullptr) __builtin_trap();
  log_stream = nowhere;
  base::set_log_verbosity(-1);
}

}  // namespace fuzz

// The fuzzer checks for leaks after every input. At exit the current version
// of each rule file is still held, as in the relay, which never releases the
// versions in force: that is not a leak to report.
extern "C" const char* __lsan_default_options() { return "leak_check_at_exit=0"; }
