// Feeds arbitrary bytes as a browser's header block and then as a server's,
// through the relay's header rules and adders, under settings the first byte
// picks. Whatever the lines, the rebuilt block has its empty line only at
// its end: no line a handler or adder makes may split it in two. The
// browser's proxy credentials, Forwarded and Via lines never pass; and once
// the server's lines are mended as the relay mends them, no spelling of a
// cookie-setting line passes while cookies may not be accepted, nor a
// Proxy-Authenticate line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "relay/header_rules.h"
#include "request/framing.h"
#include "request/settings.h"
#include "request/ssplit.h"

namespace {

std::optional<std::string> setting_for(unsigned choice) {
  switch (choice & 3) {
    case 0: return std::nullopt;
    case 1: return ".";
    case 2: return "@";
    default: return "replaced value";
  }
}

void check_block(const std::string& block) {
  const size_t end = block.find("\r\n\r\n");
  if (block.size() < 2 || block.compare(block.size() - 2, 2, "\r\n") != 0) __builtin_trap();
  if (end != std::string::npos && end + 4 != block.size()) __builtin_trap();
  for (size_t at = block.find('\n'); at != std::string::npos; at = block.find('\n', at + 1)) {
    if (at == 0 || block[at - 1] != '\r') __builtin_trap();
  }
}

bool has_line_named(const std::string& block, std::string_view name) {
  for (size_t start = 0; start < block.size();) {
    const size_t end = block.find("\r\n", start);
    if (strncmp_nocase(block.c_str() + start, name.data(), name.size()) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned pick = data[0];
  auto record = std::make_shared<relay_settings>();
  record->referrer_setting = setting_for(pick);
  record->user_agent_setting = setting_for(pick >> 2);
  record->from_setting = setting_for(pick >> 4);
  record->add_forwarded_header = (pick >> 6) & 1;
  if ((pick >> 7) != 0) text_list_append(&record->wafer_list, "w=a b,c;d");
  install_relay_settings(std::move(record));
  static FILE* jar = std::fopen("/dev/null", "a");
  jar_file = jar;

  connection_state csp;
  csp.client_addr_text = "192.0.2.1";
  csp.may_send_cookies = pick & 1;
  csp.may_accept_cookies = (pick >> 1) & 1;
  parse_request_line("GET http://host.test/ HTTP/1.0", &csp.request);
  iob_append(&csp, reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
  std::string line;
  next_line got;
  while ((got = iob_next_line(&csp, &line)) == next_line::text) {
    text_list_append(&csp.headers, line);
  }
  const std::string client_block = filter_headers(client_header_rules, client_header_adders, &csp);
  check_block(client_block);
  for (const char* name : {"proxy-authorization:", "forwarded:", "via:"}) {
    if (has_line_named(client_block, name)) __builtin_trap();
  }
  text_list_clear(&csp.headers);
  // What follows the browser's blank line serves as the server's block.
  if (got == next_line::blank) {
    while (iob_next_line(&csp, &line) == next_line::text) text_list_append(&csp.headers, line);
    mend_answer_lines(&csp.headers);
    const std::string server_block = filter_headers(server_header_rules, no_header_adders, &csp);
    check_block(server_block);
    if (has_line_named(server_block, "proxy-authenticate:")) __builtin_trap();
    if (csp.may_accept_cookies == 0 && (has_line_named(server_block, "set-cookie:") ||
                                        has_line_named(server_block, "set-cookie2:"))) {
      __builtin_trap();
    }
  }
  return 0;
}
