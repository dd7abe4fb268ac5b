// Defaults of the gateway's process-wide settings.
#include "gateway/settings.h"

#include "nodelib/mwp.h"

int split_working_threads = 8;
int split_total_threads = 32;
std::vector<std::string> gateway_header_lines;
std::optional<std::string> status_host;
int referrer_guard = 0;
int gateway_referrer_guard = 0;
int leak_check = 0;
int block_retries = 0;
int failure_pages = 0;
int node_connect_timeout_s = 30;
int node_reply_timeout_s = 300;
int node_idle_timeout_s = 120;

void apply_node_deadlines() {
  // Seconds beyond what milliseconds in an int hold are as good as none.
  auto ms = [](int seconds) { return seconds > 0 && seconds < 2000000 ? seconds * 1000 : 0; };
  mwp::MwpDeadlines deadlines;
  deadlines.connectMs = ms(node_connect_timeout_s);
  deadlines.replyMs = ms(node_reply_timeout_s);
  deadlines.idleMs = ms(node_idle_timeout_s);
  mwp::mwpSetDeadlines(deadlines);
}
