// Feeds arbitrary bytes as the access control list: line by line into a
// list, and, when no line fails the load, through the loader too, which must
// then keep the same rules. Every rule's address is already masked, every
// mask is a run of top bits, and an evaluation only ever says 0 or 1. Names
// resolve offline (fuzz/offline_resolver.cc): "localhost" only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filters/acl.h"
#include "filters/loaders.h"
#include "fuzz/support.h"
#include "request/settings.h"

namespace {

bool top_bits(uint64_t high, uint64_t low) {
  if (high != ~uint64_t{0}) {
    const uint64_t rest = ~high;
    return low == 0 && (rest & (rest + 1)) == 0;
  }
  const uint64_t rest = ~low;
  return (rest & (rest + 1)) == 0;
}

void require_sound(const acl_address& address) {
  fuzz::require(top_bits(address.mask_high, address.mask_low) &&
                (address.high & address.mask_high) == address.high &&
                (address.low & address.mask_low) == address.low);
}

bool same(const acl_address& a, const acl_address& b) {
  return a.high == b.high && a.low == b.low && a.mask_high == b.mask_high &&
         a.mask_low == b.mask_low && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  acl_rules lines;
  bool loads = true;
  for (const std::string& piece : fuzz::line_pieces(data, size)) {
    std::string buffer = piece;
    if (add_acl_line(buffer.data(), &lines) != 0) {
      loads = false;
      break;
    }
  }
  for (const acl_rule& rule : lines.rules) {
    fuzz::require(rule.action == acl_permit || rule.action == acl_deny);
    require_sound(rule.source);
    require_sound(rule.destination);
  }
  if (!loads) return 0;  // the process would end here

  {
    auto record = std::make_shared<relay_settings>();
    record->acl_file_path = fuzz::write_scratch_file("acl", data, size);
    install_relay_settings(std::move(record));
  }
  {
    fuzz::require(load_acl_rules() == 0);
    connection_state csp;
    csp.rules = current_rule_files();
    fuzz::require(csp.rules->acl_file != nullptr && !csp.rules->acl_file->listing);
    const acl_rules* rules = &csp.rules->acl_file->contents;
    fuzz::require(rules->rules.size() == lines.rules.size());
    for (size_t i = 0; i < lines.rules.size(); ++i) {
      const acl_rule& a = rules->rules[i];
      const acl_rule& b = lines.rules[i];
      fuzz::require(same(a.source, b.source) && same(a.destination, b.destination) &&
                    a.action == b.action);
    }
    net_address loopback6;
    loopback6.ipv6 = true;
    loopback6.bytes[15] = 1;
    const acl_address sources[] = {acl_ipv4_address(0x7f000001, 0),
                                   acl_ipv4_address(0x0a000001, 0), acl_ipv4_address(0, 0)};
    const acl_address destinations[] = {
        acl_ipv4_address(0x7f000001, 80), acl_ipv4_address(0xc0000201, 8481),
        acl_ipv4_address(0, 1), acl_net_address(loopback6, 443), acl_net_address(net_address{true, {}}, 8481)};
    for (const acl_address& source : sources) {
      for (const acl_address& destination : destinations) {
        const int denies = acl_denies(source, destination, &csp);
        fuzz::require(denies == 0 || denies == 1);
        if (rules->rules.empty()) fuzz::require(denies == 1);
      }
    }
  }
  return 0;
}
