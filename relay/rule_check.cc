// The rule files' check: open, read to the end, and the forward file's and
// the access list's lines through their own parsers into lists that go.
#include "relay/rule_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "filters/acl.h"
#include "filters/forward.h"
#include "request/log.h"

namespace {

// The loaders read lines into a buffer of this size; a longer line arrives
// in pieces, each a line of its own, and is counted so here too.
constexpr int rule_line_bytes = 512;

struct file_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Every parser receives a line as read (its end included when it fits),
// which it may change, and returns 0, or -1 with errno set for a bad line.
// Null for the kinds whose lines cannot fail.
using line_parser = int (*)(char* line);

int forward_line(char* line) {
  forward_rules scratch;
  return read_forward_line(&scratch, line);
}
int acl_line(char* line) {
  acl_rules scratch;
  return add_acl_line(line, &scratch);
}

struct rule_file_row {
  const char* directive;
  std::optional<std::string> relay_settings::*path;
  line_parser parse;
};

const rule_file_row rule_file_rows[] = {
    {"cookiefile", &relay_settings::cookie_file_path, nullptr},
    {"blockfile", &relay_settings::block_file_path, nullptr},
    {"trustfile", &relay_settings::trust_file_path, nullptr},
    {"forwardfile", &relay_settings::forward_file_path, forward_line},
    {"aclfile", &relay_settings::acl_file_path, acl_line},
};

int check_file(const rule_file_row& row, const std::string& path) {
  const std::string location = setting_path(path);
  auto unreadable = [&](int err) {
    errno = err;
    log_failure("%s: can't read %s '%s': ", program_name, row.directive, path.c_str());
    return 1;
  };
  struct stat status {};
  if (stat(location.c_str(), &status) != 0) return unreadable(errno);
  if (S_ISDIR(status.st_mode)) return unreadable(EISDIR);
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(location.c_str(), "r"));
  if (!file) return unreadable(errno);
  int errors = 0;
  int line_number = 0;
  char line[rule_line_bytes];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    ++line_number;
    if (row.parse == nullptr) continue;
    const std::string as_read = line;
    if (row.parse(line) != 0) {
      const int err = errno;
      log_printf("%s: bad line in %s '%s' at line number %d: %s\n%s%s", program_name,
                 row.directive, path.c_str(), line_number, error_text(err).c_str(),
                 as_read.c_str(), as_read.empty() || as_read.back() != '\n' ? "\n" : "");
      ++errors;
    }
  }
  if (std::ferror(file.get()) != 0) return errors + unreadable(errno);
  return errors;
}

}  // namespace

int rule_file_errors(const relay_settings& record) {
  int errors = 0;
  for (const rule_file_row& row : rule_file_rows) {
    const std::optional<std::string>& path = record.*row.path;
    if (path) errors += check_file(row, *path);
  }
  return errors;
}
