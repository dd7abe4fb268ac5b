// The forward file's line format, its loader on the common frame, and the
// lookup of a request's gateway.
#include "filters/forward.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "request/parsers.h"
#include "request/settings.h"
#include "request/ssplit.h"

namespace {

constexpr int forward_fields = 4;
constexpr char no_host_field[] = ".";

void finish_forward_rules(forward_rules* list, const std::string&) { list->build_index(); }

rule_file_kind<forward_rules> forward_kind = {"forwardfile", &rule_files::forward_file,
                                              read_forward_line, finish_forward_rules};

const gateway_entry* gateway_row(const char* name) {
  for (const gateway_entry* row = gateway_table; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

// "host" or "host:port": the host into *host, the number after the ":" (as
// far as digits go, 0 when none) into *port; without ":" the port stays.
void take_host_port(const char* field, std::optional<std::string>* host, int* port) {
  std::string text = field;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    *port = decimal_value(text.c_str() + colon + 1);
    text.resize(colon);
  }
  *host = std::move(text);
}

}  // namespace

int read_forward_line(forward_rules* list, char* line) {
  line[std::strcspn(line, "\r\n")] = '\0';
  line[std::strcspn(line, "#")] = '\0';
  if (line[0] == '\0') return 0;

  std::string copy = line;
  char* fields[forward_fields];
  if (ssplit(copy.data(), " \t", fields, forward_fields, true, true) != forward_fields) {
    // One write, so the line is not torn by other output.
    const std::string message = std::string("error in forwardfile: ") + line + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 0;
  }
  const char* pattern = fields[0];
  if (*pattern == '~') ++pattern;
  if (*pattern == '\0') return 0;

  const gateway_entry* row = gateway_row(fields[2]);
  if (row == nullptr) {
    errno = EINVAL;
    return -1;
  }
  forward_rule rule;
  parse_url_pattern(pattern, &rule.pattern);
  rule.gateway = *row;
  if (std::strcmp(fields[3], no_host_field) != 0) {
    take_host_port(fields[3], &rule.gateway.socks_host, &rule.gateway.socks_port);
    if (rule.gateway.socks_port <= 0) {
      errno = EINVAL;
      return -1;
    }
  }
  if (std::strcmp(fields[1], no_host_field) != 0) {
    take_host_port(fields[1], &rule.gateway.forward_host, &rule.gateway.forward_port);
    if (rule.gateway.forward_port <= 0) rule.gateway.forward_port = default_forward_port;
  }
  list->rules.push_back(std::move(rule));
  return 0;
}

int load_forward_rules() {
  return load_rule_file(&forward_kind, current_relay_settings()->forward_file_path.value_or(""));
}

const gateway_entry* find_forward_gateway(const parsed_request* request,
                                          connection_state* csp) {
  const rule_file_ptr<forward_rules>& version = rule_files_of(csp).forward_file;
  if (!version || !request->host) return default_gateway();
  const url_pattern host = split_domain(request->host->c_str());
  if (host.domain_count == 0) return default_gateway();
  const forward_rule* rule = version->contents.find(*request, host);
  return rule != nullptr ? &rule->gateway : default_gateway();
}
