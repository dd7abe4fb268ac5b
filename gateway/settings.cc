// The gateway's record in force, swapped whole when a configuration is
// installed, and the node deadlines it hands to the node library.
#include "gateway/settings.h"

#include "base/published.h"
#include "nodelib/mwp.h"

namespace {

// Written by install_gateway_settings (start-up, then the reload); read as
// each gateway answer starts.
base::published<gateway_settings> gateway_settings_in_force{
    std::make_shared<const gateway_settings>()};

}  // namespace

std::shared_ptr<const gateway_settings> current_gateway_settings() {
  return gateway_settings_in_force.load();
}

void install_gateway_settings(std::shared_ptr<const gateway_settings> settings) {
  if (!settings) return;
  apply_node_deadlines(*settings);
  gateway_settings_in_force.store(std::move(settings));
}

mwp::MwpDeadlines node_deadlines_of(const gateway_settings& settings) {
  // Seconds beyond what milliseconds in an int hold are as good as none.
  auto ms = [](int seconds) { return seconds > 0 && seconds < 2000000 ? seconds * 1000 : 0; };
  mwp::MwpDeadlines deadlines;
  deadlines.connectMs = ms(settings.node_connect_timeout_s);
  deadlines.replyMs = ms(settings.node_reply_timeout_s);
  deadlines.idleMs = ms(settings.node_idle_timeout_s);
  return deadlines;
}

void apply_node_deadlines(const gateway_settings& settings) {
  mwp::mwpSetDeadlines(node_deadlines_of(settings));
}
