// Feeds arbitrary bytes as the forward file: line by line into a rule list,
// and, when no line fails the load, through the loader too, which must then
// keep the same rules. Every rule names a table row, a SOCKS server only with
// a port above 0 and an HTTP proxy always with one; the indexed lookup finds
// what a walk over every rule finds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "filters/forward.h"
#include "filters/loaders.h"
#include "fuzz/rule_lookups.h"
#include "fuzz/support.h"
#include "request/gateways.h"
#include "request/settings.h"

namespace {

bool table_row(const char* name) {
  for (const gateway_entry* row = gateway_table; row->name != nullptr; ++row) {
    if (row->name == name) return true;
  }
  return false;
}

void require_sound(const forward_rule& rule) {
  fuzz::require(table_row(rule.gateway.name));
  fuzz::require(!rule.gateway.socks_host || rule.gateway.socks_port > 0);
  fuzz::require(!rule.gateway.forward_host || rule.gateway.forward_port > 0);
  fuzz::require(!rule.pattern.spec.empty() &&
                rule.pattern.spec.find_first_of(" \t") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  forward_rules lines;
  bool loads = true;
  for (const std::string& piece : fuzz::line_pieces(data, size)) {
    std::string buffer = piece;
    if (read_forward_line(&lines, buffer.data()) != 0) {
      loads = false;
      break;
    }
  }
  for (const forward_rule& rule : lines.rules) require_sound(rule);
  if (!loads) return 0;  // the process would end here

  {
    auto record = std::make_shared<relay_settings>();
    record->forward_file_path = fuzz::write_scratch_file("forward", data, size);
    install_relay_settings(std::move(record));
  }
  {
    fuzz::require(load_forward_rules() == 0);
    connection_state csp;
    csp.rules = current_rule_files();
    fuzz::require_listing(csp.rules->forward_file);
    const forward_rules* rules = &csp.rules->forward_file->contents;
    fuzz::require(rules->rules.size() == lines.rules.size());
    for (size_t i = 0; i < lines.rules.size(); ++i) {
      const gateway_entry& a = rules->rules[i].gateway;
      const gateway_entry& b = lines.rules[i].gateway;
      fuzz::require(rules->rules[i].pattern.spec == lines.rules[i].pattern.spec &&
                    a.name == b.name && a.socks_host == b.socks_host &&
                    a.socks_port == b.socks_port && a.forward_host == b.forward_host &&
                    a.forward_port == b.forward_port);
    }
    const std::vector<parsed_request> requests = fuzz::requests_for(rules->rules);
    fuzz::require_same_lookups(*rules, requests);
    for (const parsed_request& request : requests) {
      fuzz::require(find_forward_gateway(&request, &csp) != nullptr);
    }
  }
  return 0;
}
