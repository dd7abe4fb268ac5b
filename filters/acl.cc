// Access control: the list's line and address syntax, its evaluation, and
// its loader on the rule-file frame.
#include "filters/acl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "filters/loaders.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/resolve.h"
#include "request/settings.h"
#include "request/ssplit.h"

namespace {

constexpr int acl_fields_max = 3;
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

int add_acl_line(char* line, acl_rule* head) {
  line[std::strcspn(line, "#\r\n")] = '\0';
  if (line[0] == '\0') return 0;

  char* fields[acl_fields_max];
  const int count = ssplit(line, " \t", fields, acl_fields_max, true, true);
  auto rule = std::make_unique<acl_rule>();
  if (count == 3) {
    if (parse_acl_address(fields[2], &rule->destination) != 0) return -1;
  }
  if (count != 2 && count != 3) {
    errno = EINVAL;
    return -1;
  }
  if (parse_acl_address(fields[1], &rule->source) != 0) return -1;
  rule->action = action_of(fields[0]);
  if (rule->action == 0) {
    errno = EINVAL;
    return -1;
  }
  rule->next = std::move(head->next);
  head->next = std::move(rule);
  return 0;
}

void release_acl_rules(void* head) {
  std::unique_ptr<acl_rule> rule(static_cast<acl_rule*>(head));
  // Each rule is let go after its successor was taken from it, so no
  // destructor walks the rest of the list.
  while (rule) rule = std::move(rule->next);
}

int acl_denies(const acl_address& source, const acl_address& destination,
               const connection_state* csp) {
  if (csp == nullptr || csp->acl_file == nullptr || csp->acl_file->contents == nullptr) {
    return 0;
  }
  const auto* head = static_cast<const acl_rule*>(csp->acl_file->contents);
  for (const acl_rule* rule = head->next.get(); rule != nullptr; rule = rule->next.get()) {
    if (address_matches(rule->source, source) &&
        address_matches(rule->destination, destination)) {
      return rule->action == acl_permit ? 0 : 1;
    }
  }
  return 1;
}

int load_acl_rules(connection_state*) {
  // Hooked into the rule-file frame once that reads files.
  return 0;
}
