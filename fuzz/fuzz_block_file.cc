// Feeds arbitrary bytes as the block file through its loader; then asks the
// loaded rules about a set of requests. Each rule must say what its line
// says, the indexed lookup must find what a walk over every rule finds, and
// the 202 response's link carries only URL-encoded text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filters/filters.h"
#include "filters/loaders.h"
#include "fuzz/rule_lookups.h"
#include "fuzz/support.h"
#include "request/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  {
    auto record = std::make_shared<relay_settings>();
    record->block_file_path = fuzz::write_scratch_file("block", data, size);
    install_relay_settings(std::move(record));
  }
  {
    fuzz::require(load_block_rules() == 0);
    connection_state csp;
    csp.rules = current_rule_files();
    fuzz::require_listing(csp.rules->block_file);
    const block_rules* rules = block_rules_of(&csp);
    fuzz::require(rules != nullptr);

    size_t expected = 0;
    for (const std::string& piece : fuzz::line_pieces(data, size)) {
      std::string text = fuzz::cleaned_piece(piece);
      const int reject = text.starts_with("~") ? 0 : 1;
      if (reject == 0) text.erase(0, 1);
      if (text.empty()) continue;
      fuzz::require(expected < rules->rules.size());
      const block_rule& rule = rules->rules[expected++];
      fuzz::require(rule.pattern.spec == text && rule.reject == reject);
    }
    fuzz::require(expected == rules->rules.size());

    const std::vector<parsed_request> requests = fuzz::requests_for(rules->rules);
    fuzz::require_same_lookups(*rules, requests);
    for (const parsed_request& request : requests) {
      if (const auto response = blocked_url_response(&request, &csp)) {
        fuzz::require_plain_link(*response);
      }
    }
  }
  return 0;
}
