// Feeds arbitrary bytes as the trust file through its loader, then asks it
// about requests with and without a trusted Referer line. Each rule must say
// what its line says, the trusted referrers are the "+" rules in file order
// (63 at most), the indexed lookup finds what a walk over every rule finds,
// and whatever trust learning appends to the file is one plain "~" line per
// request: no comment mark, star, blank or control byte from the request.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "filters/filters.h"
#include "filters/loaders.h"
#include "fuzz/rule_lookups.h"
#include "fuzz/support.h"
#include "request/settings.h"

namespace {

std::string read_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) __builtin_trap();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  const std::string path = fuzz::write_scratch_file("trust", data, size);
  {
    auto record = std::make_shared<relay_settings>();
    record->trust_file_path = path;
    install_relay_settings(std::move(record));
  }
  const std::vector<std::string> pieces = fuzz::line_pieces(data, size);
  {
    fuzz::require(load_trust_rules() == 0);
    connection_state csp;
    csp.rules = current_rule_files();
    fuzz::require_listing(csp.rules->trust_file);
    const trust_rules* rules = trust_rules_of(&csp);
    fuzz::require(rules != nullptr);

    size_t expected = 0;
    std::vector<const trust_rule*> referrers;
    for (const std::string& piece : pieces) {
      std::string text = fuzz::cleaned_piece(piece);
      const bool plus = text.starts_with("+");
      const int reject = plus || text.starts_with("~") ? 0 : 1;
      if (reject == 0) text.erase(0, 1);
      if (text.empty()) continue;
      fuzz::require(expected < rules->rules.size());
      const trust_rule& rule = rules->rules[expected++];
      fuzz::require(rule.pattern.spec == text && rule.reject == reject);
      if (plus && referrers.size() < max_trusted_referrers) referrers.push_back(&rule);
    }
    fuzz::require(expected == rules->rules.size());
    fuzz::require(rules->trusted_referrers == referrers);

    std::vector<parsed_request> requests = fuzz::requests_for(rules->rules);
    // A host and a user folder made of the last line's bytes as they are.
    if (!pieces.empty()) {
      std::string raw = pieces.back().substr(0, pieces.back().find_first_of(std::string("\0\r\n", 3)));
      requests.push_back(fuzz::make_request(raw.empty() ? "x" : raw, 80, "/~" + raw + "/x"));
    }
    fuzz::require_same_lookups(*rules, requests);
    // Each request once without a Referer line and once from the first
    // trusted referrer's own site.
    std::string referrer_site = "trusted.test";
    if (!referrers.empty()) {
      referrer_site = referrers.front()->pattern.domain;
      std::replace(referrer_site.begin(), referrer_site.end(), '*', 'x');
      referrer_site += referrers.front()->pattern.path.value_or("/");
    }
    for (const parsed_request& request : requests) {
      csp.referer_line.reset();
      if (const auto response = untrusted_url_response(&request, &csp)) {
        fuzz::require_plain_link(*response);
      }
      csp.referer_line = "Referer: http://" + referrer_site;
      if (const auto response = untrusted_url_response(&request, &csp)) {
        fuzz::require_plain_link(*response);
      }
    }
  }

  const std::string after = read_file(path);
  const std::string before(reinterpret_cast<const char*>(data), size);
  fuzz::require(after.compare(0, before.size(), before) == 0);
  std::string_view learned = std::string_view(after).substr(before.size());
  while (!learned.empty()) {
    const size_t end = learned.find('\n');
    fuzz::require(end != std::string_view::npos && end > 1 && learned[0] == '~');
    for (const char c : learned.substr(1, end - 1)) {
      const auto byte = static_cast<unsigned char>(c);
      fuzz::require(c != '#' && c != '*' && byte > ' ' && byte < 0x7f);
    }
    learned.remove_prefix(end + 1);
  }
  return 0;
}
