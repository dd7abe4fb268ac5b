// Access control: the list's line and address syntax, its evaluation, and
// its loader on the rule-file frame.
#include "filters/acl.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filters/loaders.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/resolve.h"
#include "request/settings.h"
#include "request/ssplit.h"

namespace {

constexpr int acl_fields_max = 3;
// Lines are read into a buffer of this size: a longer one arrives in pieces,
// each taken as a line of its own.
constexpr int acl_line_bytes = 512;
constexpr int acl_bits_max = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The action word's value, or 0 for another word.
int16_t action_of(const char* word) {
  if (strcmp_nocase(word, "permit") == 0) return acl_permit;
  if (strcmp_nocase(word, "deny") == 0) return acl_deny;
  return 0;
}

bool address_matches(const acl_address& rule, const acl_address& connection) {
  return (connection.addr & rule.mask) == rule.addr &&
         (rule.port == 0 || connection.port == 0 || rule.port == connection.port);
}

}  // namespace

int parse_acl_address(char* text, acl_address* address) {
  int bits = acl_bits_max;
  if (char* slash = std::strchr(text, '/')) {
    *slash = '\0';
    if (!is_digit(slash[1])) {
      errno = EINVAL;
      return -1;
    }
    bits = decimal_value(slash + 1);
    if (bits > acl_bits_max) {
      errno = EINVAL;
      return -1;
    }
  }
  address->port = 0;
  if (char* colon = std::strchr(text, ':')) {
    *colon = '\0';
    if (!is_digit(colon[1])) {
      errno = EINVAL;
      return -1;
    }
    address->port = decimal_value(colon + 1);
  }
  const uint32_t resolved = resolve_host(text);
  if (resolved == resolve_failed) {
    const int err = errno;
    log_printf("%s: can't resolve address for %s\n", program_name, text);
    errno = err;
    return -1;
  }
  // A shift by 32 is undefined: no bits means no mask.
  address->mask = bits == 0 ? 0 : ~uint32_t{0} << (acl_bits_max - bits);
  address->addr = ntohl(resolved) & address->mask;
  return 0;
}

int add_acl_line(char* line, acl_rules* list) {
  line[std::strcspn(line, "#\r\n")] = '\0';
  if (line[0] == '\0') return 0;

  char* fields[acl_fields_max];
  const int count = ssplit(line, " \t", fields, acl_fields_max, true, true);
  if (count != 2 && count != 3) {
    errno = EINVAL;
    return -1;
  }
  acl_rule rule;
  if (count == 3 && parse_acl_address(fields[2], &rule.destination) != 0) return -1;
  if (parse_acl_address(fields[1], &rule.source) != 0) return -1;
  rule.action = action_of(fields[0]);
  if (rule.action == 0) {
    errno = EINVAL;
    return -1;
  }
  list->rules.push_back(rule);
  return 0;
}

void release_acl_rules(void* contents) {
  std::unique_ptr<acl_rules> release(static_cast<acl_rules*>(contents));
}

int acl_denies(const acl_address& source, const acl_address& destination,
               const connection_state* csp) {
  if (csp == nullptr || csp->acl_file == nullptr || csp->acl_file->contents == nullptr) {
    return 0;
  }
  const auto* list = static_cast<const acl_rules*>(csp->acl_file->contents);
  for (auto rule = list->rules.rbegin(); rule != list->rules.rend(); ++rule) {
    if (address_matches(rule->source, source) &&
        address_matches(rule->destination, destination)) {
      return rule->action == acl_permit ? 0 : 1;
    }
  }
  return 1;
}

namespace {

// Read on the frame's steps, but its own way: the list has no listing, its
// messages name it in words, and an unopenable file says so first.
rule_file_kind acl_kind = {"access control list", &connection_state::acl_file,
                           nullptr, nullptr, nullptr, release_acl_rules};

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

int load_acl_rules(connection_state* csp) {
  const std::string path = relay_settings_for(csp)->acl_file_path.value_or("");
  auto fail = [&path](int err) {
    errno = err;
    log_failure("%s: can't load access control list '%s': ", program_name, path.c_str());
    return -1;
  };
  const std::string location = setting_path(path);
  struct stat status {};
  if (stat(location.c_str(), &status) != 0) return fail(errno);
  // Compared as the other rule files are: an access list edited again
  // within the second of its last load must not stay out of force.
  if (reuse_current_version(&acl_kind, stamp_of(status), csp)) return 0;

  rule_file* version =
      add_rule_file_version(&acl_kind, std::make_unique<acl_rules>().release(), csp);
  auto* list = static_cast<acl_rules*>(version->contents);
  std::unique_ptr<FILE, file_closer> file(std::fopen(location.c_str(), "r"));
  if (!file) {
    const int err = errno;
    log_failure("%s: can't open access control list %s\n", program_name, path.c_str());
    return fail(err);
  }
  char line[acl_line_bytes];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    if (add_acl_line(line, list) != 0) return fail(errno);
  }
  // A file that opens but cannot be read (a folder, an I/O error) must not
  // pass for an empty list, which would refuse everything for another reason.
  if (std::ferror(file.get()) != 0) return fail(errno);
  make_current_version(&acl_kind, version, stamp_of(status));
  return 0;
}
