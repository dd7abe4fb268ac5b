// Feeds arbitrary bytes as the .murkgaterc file to the configuration reader.
// Besides memory faults it watches what the settings pass on: a value that
// reaches a header block holds no line end, and the status page's record of
// the directives holds no markup but its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "relay/config.h"

namespace {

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
  fuzz::quiet_logs();
  const std::string path = fuzz::write_scratch_file("murkgaterc", data, size);
  // Each input starts from a fresh record, as a reload does.
  settings record = start_values(settings{});
  read_config_file(path, &record);
  const relay_settings& relay = record.relay;
  const gateway_settings& gateway = record.gateway;

  require_lines(relay.wafer_list);
  require_lines(relay.extra_header_list);
  require_lines(relay.trust_info_list);
  for (const std::string& line : gateway.gateway_header_lines) {
    fuzz::require(!line.empty() && one_line(line));
  }
  require_text(relay.user_agent_setting);
  require_text(relay.referrer_setting);
  require_text(relay.from_setting);
  require_text(relay.forward_proxy_auth);
  require_text(gateway.status_host);
  fuzz::require(relay.header_timeout_s >= 0 && relay.server_idle_timeout_s >= 0 &&
                gateway.node_connect_timeout_s >= 0 && gateway.node_reply_timeout_s >= 0 &&
                gateway.node_idle_timeout_s >= 0 && relay.max_connections_setting >= 0 &&
                gateway.block_retries >= 0);
  fuzz::require_own_markup(relay.config_options, {"<br>", "</a>"});
  return 0;
}
