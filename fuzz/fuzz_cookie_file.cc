// Feeds arbitrary bytes as the cookie file through its loader; each rule
// must carry the permissions its prefix gives, and the indexed lookup must
// find what a walk over every rule finds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filters/filters.h"
#include "filters/loaders.h"
#include "fuzz/rule_lookups.h"
#include "fuzz/support.h"
#include "request/settings.h"

// Writes the input to a scratch file, installs settings that name it, loads it as the cookie file
// and checks the result against a second, simpler reading of the same bytes. The settings must be
// installed before load_cookie_rules, and csp takes the current rule files only after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  {
    auto record = std::make_shared<relay_settings>();
    record->cookie_file_path = fuzz::write_scratch_file("cookie", data, size);
    install_relay_settings(std::move(record));
  }
  {
    fuzz::require(load_cookie_rules() == 0);
    connection_state csp;
    csp.rules = current_rule_files();
    fuzz::require_listing(csp.rules->cookie_file);
    const cookie_rules* rules = cookie_rules_of(&csp);
    fuzz::require(rules != nullptr);

    size_t expected = 0;
    for (const std::string& piece : fuzz::line_pieces(data, size)) {
      std::string text = fuzz::cleaned_piece(piece);
      int send = 1;
      int accept = 1;
      // The prefix names the one direction still allowed: ">" gives send 1 and accept 0, "<" gives
      // 0 and 1, and "~" gives 0 for both.
      if (!text.empty() && (text[0] == '<' || text[0] == '>' || text[0] == '~')) {
        send = text[0] == '>' ? 1 : 0;
        accept = text[0] == '<' ? 1 : 0;
        text.erase(0, 1);
      }
      // A blank line or a lone prefix makes no rule, so expected does not advance.
      if (text.empty()) continue;
      fuzz::require(expected < rules->rules.size());
      const cookie_rule& rule = rules->rules[expected++];
      fuzz::require(rule.pattern.spec == text && rule.may_send_cookies == send &&
                    rule.may_accept_cookies == accept);
    }
    // Catches rules the loader made beyond those the lines account for.
    fuzz::require(expected == rules->rules.size());

    const std::vector<parsed_request> requests = fuzz::requests_for(rules->rules);
    fuzz::require_same_lookups(*rules, requests);
    // The result is dropped: this only runs the lookup through csp for each request.
    for (const parsed_request& request : requests) find_cookie_rule(&request, &csp);
  }
  return 0;
}
