// Feeds arbitrary bytes as the .murkgaterc file to the configuration reader.
// Besides memory faults it watches what the settings pass on: a value that
// reaches a header block holds no line end, and the status page's record of
// the directives holds no markup but its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filters/status_page.h"
#include "fuzz/support.h"
#include "gateway/settings.h"
#include "relay/config.h"
#include "relay/limits.h"
#include "request/log.h"
#include "request/settings.h"

namespace {

// Every setting a directive writes, as the program starts with it; put back
// before each input so that one input's settings never carry into the next.
struct all_settings {
  std::optional<std::string> trust_file = trust_file_path;
  text_list trust_info = trust_info_list;
  uint32_t debug = debug_flags;
  int forwarded = add_forwarded_header;
  int threaded = multi_threaded;
  int suppress = suppress_vanilla_wafer;
  text_list wafers = wafer_list;
  text_list extra = extra_header_list;
  std::optional<std::string> cookie_file = cookie_file_path;
  std::optional<std::string> log_file = log_file_path;
  std::optional<std::string> block_file = block_file_path;
  std::optional<std::string> jar = jar_file_path;
  std::optional<std::string> listen = listen_address;
  std::optional<std::string> forward_file = forward_file_path;
  std::optional<std::string> acl_file = acl_file_path;
  std::optional<std::string> agent = user_agent_setting;
  std::optional<std::string> referrer = referrer_setting;
  std::optional<std::string> from = from_setting;
  int hide = hide_console;
  std::vector<std::string> gateway_headers = gateway_header_lines;
  int header_timeout = header_timeout_s;
  int server_idle = server_idle_timeout_s;
  int node_connect = node_connect_timeout_s;
  int node_reply = node_reply_timeout_s;
  int node_idle = node_idle_timeout_s;
  int max_connections = max_connections_setting;
  int retries = block_retries;
  int pages = failure_pages;
  std::optional<std::string> status = status_host;
  int guard = referrer_guard;

  void restore() const {
    trust_file_path = trust_file;
    trust_info_list = trust_info;
    debug_flags = debug;
    add_forwarded_header = forwarded;
    multi_threaded = threaded;
    suppress_vanilla_wafer = suppress;
    wafer_list = wafers;
    extra_header_list = extra;
    cookie_file_path = cookie_file;
    log_file_path = log_file;
    block_file_path = block_file;
    jar_file_path = jar;
    listen_address = listen;
    forward_file_path = forward_file;
    acl_file_path = acl_file;
    user_agent_setting = agent;
    referrer_setting = referrer;
    from_setting = from;
    hide_console = hide;
    gateway_header_lines = gateway_headers;
    header_timeout_s = header_timeout;
    server_idle_timeout_s = server_idle;
    node_connect_timeout_s = node_connect;
    node_reply_timeout_s = node_reply;
    node_idle_timeout_s = node_idle;
    max_connections_setting = max_connections;
    block_retries = retries;
    failure_pages = pages;
    status_host = status;
    referrer_guard = guard;
  }
};

bool one_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

void require_lines(const text_list& list) {
  for (const auto& item : list.items) fuzz::require(!item || one_line(*item));
}

void require_text(const std::optional<std::string>& text) {
  fuzz::require(!text || one_line(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const all_settings initial;
  fuzz::quiet_logs();
  initial.restore();
  proxy_args.options.clear();
  const std::string path = fuzz::write_scratch_file("murkgaterc", data, size);
  read_config_file(path);

  require_lines(wafer_list);
  require_lines(extra_header_list);
  require_lines(trust_info_list);
  for (const std::string& line : gateway_header_lines) {
    fuzz::require(!line.empty() && one_line(line));
  }
  require_text(user_agent_setting);
  require_text(referrer_setting);
  require_text(from_setting);
  require_text(status_host);
  fuzz::require(header_timeout_s >= 0 && server_idle_timeout_s >= 0 &&
                node_connect_timeout_s >= 0 && node_reply_timeout_s >= 0 &&
                node_idle_timeout_s >= 0 && max_connections_setting >= 0 && block_retries >= 0);
  fuzz::require_own_markup(proxy_args.options, {"<br>", "</a>"});
  return 0;
}
