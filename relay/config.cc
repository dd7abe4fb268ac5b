// Reading .murkgaterc: splitting each line into directive and value and
// applying the directive from one table.
#include "relay/config.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/log.h"
#include "filters/loaders.h"
#include "gateway/settings.h"
#include "relay/limits.h"
#include "request/log.h"
#include "request/ssplit.h"

namespace {

// A line buffer of 512 bytes: longer lines arrive in pieces.
constexpr int config_line_bytes = 512;

// Values of the deadline and limit directives that are not a number of
// seconds or a count; read_config_file fails on them as on unknown words.
int bad_values = 0;
// The line being applied, for the message about a bad value.
int current_line_number = 0;
const char* current_word = "";

// A count of at most limit, in decimal digits only: "abc" must not pass as
// 0, which for a deadline would mean none.
std::function<void(const std::string&)> count_into(int* setting, int limit) {
  return [setting, limit](const std::string& v) {
    bool digits = !v.empty() && v.size() <= 9;
    for (const char c : v) digits = digits && c >= '0' && c <= '9';
    if (!digits || decimal_value(v.c_str()) > limit) {
      log_printf("%s: bad number '%s' for %s in configuration file at line number %d\n",
                 program_name, v.c_str(), current_word, current_line_number);
      ++bad_values;
      return;
    }
    *setting = decimal_value(v.c_str());
  };
}

// Every apply function receives the directive's value (already cut and
// trimmed) and stores it in its setting.
struct directive {
  const char* word;
  std::function<void(const std::string& value)> apply;
};

const directive directives[] = {
    {"trustfile", [](const std::string& v) { trust_file_path = v; }},
    {"trust_info_url", [](const std::string& v) { text_list_append(&trust_info_list, v); }},
    {"debug", [](const std::string& v) {
       debug_flags |= static_cast<uint32_t>(decimal_value(v.c_str()));
     }},
    {"add-forwarded-header", [](const std::string&) { add_forwarded_header = 1; }},
    {"single-threaded", [](const std::string&) { multi_threaded = 0; }},
    {"suppress-vanilla-wafer", [](const std::string&) { suppress_vanilla_wafer = 1; }},
    {"wafer", [](const std::string& v) { text_list_append(&wafer_list, v); }},
    {"add-header", [](const std::string& v) { text_list_append(&extra_header_list, v); }},
    {"cookiefile", [](const std::string& v) { cookie_file_path = v; }},
    {"logfile", [](const std::string& v) { log_file_path = v; }},
    {"blockfile", [](const std::string& v) { block_file_path = v; }},
    {"jarfile", [](const std::string& v) { jar_file_path = v; }},
    {"listen-address", [](const std::string& v) { listen_address = v; }},
    {"forwardfile", [](const std::string& v) { forward_file_path = v; }},
    {"aclfile", [](const std::string& v) { acl_file_path = v; }},
    {"user-agent", [](const std::string& v) { user_agent_setting = v; }},
    {"referrer", [](const std::string& v) { referrer_setting = v; }},
    {"referer", [](const std::string& v) { referrer_setting = v; }},
    {"from", [](const std::string& v) { from_setting = v; }},
    {"hide-console", [](const std::string&) { hide_console = 1; }},
    // An empty line would end the gateway's header block early.
    {"gateway-header", [](const std::string& v) {
       if (!v.empty()) gateway_header_lines.push_back(v);
     }},
    {"header-timeout", count_into(&header_timeout_s, 1000000)},
    {"server-idle-timeout", count_into(&server_idle_timeout_s, 1000000)},
    {"node-connect-timeout", count_into(&node_connect_timeout_s, 1000000)},
    {"node-reply-timeout", count_into(&node_reply_timeout_s, 1000000)},
    {"node-idle-timeout", count_into(&node_idle_timeout_s, 1000000)},
    {"max-connections", count_into(&max_connections_setting, 1000000)},
    {"block-retries", count_into(&block_retries, 100)},
    {"failure-pages", [](const std::string&) { failure_pages = 1; }},
    {"status-host", [](const std::string& v) {
       if (v.empty()) {
         status_host.reset();
       } else {
         status_host = v;
       }
     }},
    {"referrer-guard", [](const std::string&) { referrer_guard = 1; }},
    {"gateway-referrer-guard", [](const std::string&) { gateway_referrer_guard = 1; }},
    {"leak-check", [](const std::string&) { leak_check = 1; }},
    {"relay-port", count_into(&relay_port, 65535)},
    {"listen-socket", [](const std::string& v) {
       if (v.empty()) {
         listen_socket_path.reset();
       } else {
         listen_socket_path = v;
       }
     }},
    {nullptr, nullptr},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

config_line split_config_line(const char* line) {
  const char* end = line + std::strcspn(line, "#\r\n");
  const char* p = line;
  while (p < end && is_blank(*p)) ++p;
  const char* word_end = p;
  while (word_end < end && !is_blank(*word_end)) ++word_end;
  config_line result;
  result.word.assign(p, word_end);
  for (char& c : result.word) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  p = word_end;
  while (p < end && is_blank(*p)) ++p;
  const char* value_end = end;
  while (value_end > p && is_blank(value_end[-1])) --value_end;
  result.value.assign(p, value_end);
  return result;
}

int read_config_file(const std::string& path) {
  base::log_at(base::log_level_normal, "Sourcing config from file '%s'", path.c_str());
  std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    log_failure("%s: can't open configuration file '%s': ", program_name,
               path.c_str());
    log_write("To fix this, copy .murkgaterc to the murkgate directory\n");
    return -1;
  }

  bool failed = false;
  bad_values = 0;
  int line_number = 0;
  char buffer[config_line_bytes];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    ++line_number;
    const config_line line = split_config_line(buffer);
    if (line.word.empty()) continue;
    record_config_option(line.word.c_str(), line.value.c_str());
    const directive* row = directives;
    while (row->word != nullptr && line.word != row->word) ++row;
    if (row->word != nullptr) {
      current_line_number = line_number;
      current_word = row->word;
      row->apply(line.value);
    } else {
      log_printf(
          "%s: unrecognized directive in configuration file at line number "
          "%d:\n%s",
          program_name, line_number, buffer);
      failed = true;
    }
  }
  // A file that opens but cannot be read (a folder, an I/O error) must not
  // pass for an empty one: the relay would run without its settings.
  if (std::ferror(file.get())) {
    log_failure("%s: can't read configuration file '%s': ", program_name,
               path.c_str());
    return -1;
  }
  return failed || bad_values > 0 ? -1 : 0;
}
