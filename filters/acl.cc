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
// Bits of an address written in IPv4 and in brackets (IPv6).
constexpr int acl_ipv4_bits = 32;
constexpr int acl_ipv6_bits = 128;
// Where an IPv4 address lies among the bits of the IPv6 one that maps it.
constexpr int acl_mapped_prefix_bits = acl_ipv6_bits - acl_ipv4_bits;
constexpr uint64_t acl_mapped_marker = uint64_t{0xffff} << 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The action word's value, or 0 for another word.
int16_t action_of(const char* word) {
  if (strcmp_nocase(word, "permit") == 0) return acl_permit;
  if (strcmp_nocase(word, "deny") == 0) return acl_deny;
  return 0;
}

bool address_matches(const acl_address& rule, const acl_address& connection) {
  return (connection.high & rule.mask_high) == rule.high &&
         (connection.low & rule.mask_low) == rule.low &&
         (rule.port == 0 || connection.port == 0 || rule.port == connection.port);
}

// The top bits (0 to 64) of a 64-bit half set; a shift by 64 is undefined.
uint64_t top_bits(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

uint64_t big_endian_half(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

int invalid() {
  errno = EINVAL;
  return -1;
}

}  // namespace

acl_address acl_ipv4_address(uint32_t host_order, int port) {
  acl_address address;
  address.low = acl_mapped_marker | host_order;
  address.port = port;
  return address;
}

acl_address acl_net_address(const net_address& address, int port) {
  if (!address.ipv6) {
    uint32_t network_order;
    std::memcpy(&network_order, address.bytes, sizeof network_order);
    return acl_ipv4_address(ntohl(network_order), port);
  }
  acl_address side;
  side.high = big_endian_half(address.bytes);
  side.low = big_endian_half(address.bytes + 8);
  side.port = port;
  return side;
}

int parse_acl_address(char* text, acl_address* address) {
  // In brackets the address is IPv6; "/" and ":" are looked for behind them.
  const char* ipv6_text = nullptr;
  char* rest = text;
  if (text[0] == '[') {
    char* close = std::strchr(text, ']');
    if (close == nullptr || (close[1] != '\0' && close[1] != ':' && close[1] != '/')) {
      return invalid();
    }
    *close = '\0';
    ipv6_text = text + 1;
    rest = close + 1;
  }
  const int bits_max = ipv6_text != nullptr ? acl_ipv6_bits : acl_ipv4_bits;
  int bits = bits_max;
  if (char* slash = std::strchr(rest, '/')) {
    *slash = '\0';
    if (!is_digit(slash[1])) return invalid();
    bits = decimal_value(slash + 1);
    if (bits > bits_max) return invalid();
  }
  address->port = 0;
  if (char* colon = std::strchr(rest, ':')) {
    *colon = '\0';
    if (!is_digit(colon[1])) return invalid();
    address->port = decimal_value(colon + 1);
  }
  const int port = address->port;
  if (ipv6_text != nullptr) {
    net_address literal;
    literal.ipv6 = true;
    if (inet_pton(AF_INET6, ipv6_text, literal.bytes) != 1) return invalid();
    *address = acl_net_address(literal, port);
  } else {
    const uint32_t resolved = resolve_host(text);
    if (resolved == resolve_failed) {
      // A name with IPv6 addresses only: the load's line says so, where the
      // resolver's code would read "Protocol wrong type for socket".
      const int err = errno == EPROTOTYPE ? EAFNOSUPPORT : errno;
      log_printf("%s: can't resolve address for %s\n", program_name, text);
      errno = err;
      return -1;
    }
    *address = acl_ipv4_address(ntohl(resolved), port);
    bits += acl_mapped_prefix_bits;
  }
  address->mask_high = top_bits(bits);
  address->mask_low = top_bits(bits - 64);
  address->high &= address->mask_high;
  address->low &= address->mask_low;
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

int acl_denies(const acl_address& source, const acl_address& destination,
               const connection_state* csp) {
  const rule_file_ptr<acl_rules>& version = rule_files_of(csp).acl_file;
  if (!version) return 0;
  const acl_rules* list = &version->contents;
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
rule_file_kind<acl_rules> acl_kind = {"access control list", &rule_files::acl_file};

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

int load_acl_rules() {
  const std::string path = current_relay_settings()->acl_file_path.value_or("");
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
  if (reuse_current_version(acl_kind, location, stamp_of(status))) return 0;

  auto version = std::make_shared<rule_file<acl_rules>>();
  acl_rules* list = &version->contents;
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
  make_current_version(&acl_kind, rule_file_ptr<acl_rules>(std::move(version)), location,
                       stamp_of(status));
  return 0;
}
