// The rows of the client and server header rule tables, their handlers and
// the client adders. A handler returns the line to put in place of the one it
// got, or none to drop it; with debug bit 8 it writes its trace word between
// the walk's "scan: LINE" and its line end.
#include "relay/header_rules.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "request/encode.h"
#include "request/log.h"
#include "request/settings.h"

namespace {

// The trace words: the line went, was replaced by a configured value, or was
// replaced by (or reduced to) the built-in default.
constexpr char word_dropped[] = " crunch!";
constexpr char word_modified[] = " modified";
constexpr char word_default[] = " default";

void trace(const char* word) {
  if (debug_on(debug_header_rules)) log_write(word);
}

std::optional<std::string> dropped(const char* word = word_dropped) {
  trace(word);
  return std::nullopt;
}

std::optional<std::string> replaced(const char* word, std::string line) {
  trace(word);
  return line;
}

// How a "referrer", "user-agent" or "from" setting treats the browser's line:
// its first character decides.
enum class setting_use { absent, keep, keep_for_cookie_sites, replace };

setting_use use_of(const std::optional<std::string>& setting) {
  if (!setting) return setting_use::absent;
  if (setting->starts_with('.')) return setting_use::keep;
  if (setting->starts_with('@')) return setting_use::keep_for_cookie_sites;
  return setting_use::replace;
}

// The cookie text of a Cookie or Set-Cookie line: what follows the pattern
// and the blanks after it. Skipping exactly one character would cut the first
// byte off a cookie sent without a space after the colon, and read past the
// end of a bare "Cookie:" line; such a line gives empty text.
std::string text_after_pattern(const header_rule& row, const std::string& line) {
  const size_t after = std::min(static_cast<size_t>(row.length), line.size());
  const size_t from = line.find_first_not_of(" \t", after);
  return from == std::string::npos ? std::string() : line.substr(from);
}

void add_line(connection_state* csp, std::string line) {
  if (debug_on(debug_header_rules)) log_printf("addh: %s\r\n", line.c_str());
  text_list_append(&csp->headers, std::move(line));
}

std::optional<std::string> filter_referer(const header_rule&, const std::string& line,
                                          connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  // The trust filter reads the browser's referrer whatever is sent on.
  csp->referer_line = line;
  switch (use_of(settings->referrer_setting)) {
    case setting_use::absent: return dropped();
    case setting_use::keep: return line;
    case setting_use::keep_for_cookie_sites:
      if (csp->may_send_cookies != 0) return line;
      return dropped();
    case setting_use::replace:
      return replaced(word_modified, "Referer: " + *settings->referrer_setting);
  }
  return line;
}

std::optional<std::string> filter_user_agent(const header_rule&, const std::string& line,
                                             connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  switch (use_of(settings->user_agent_setting)) {
    case setting_use::absent: return replaced(word_default, default_user_agent_line);
    case setting_use::keep: return line;
    case setting_use::keep_for_cookie_sites:
      if (csp->may_send_cookies != 0) return line;
      return replaced(word_default, default_user_agent_line);
    case setting_use::replace:
      return replaced(word_modified, "User-Agent: " + *settings->user_agent_setting);
  }
  return line;
}

// A browser's UA-CPU, UA-OS and the like: they describe the user as much as
// User-Agent does, so they follow its setting but are never rewritten.
std::optional<std::string> filter_ua_line(const header_rule&, const std::string& line,
                                          connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  switch (use_of(settings->user_agent_setting)) {
    case setting_use::keep: return line;
    case setting_use::keep_for_cookie_sites:
      if (csp->may_send_cookies != 0) return line;
      return dropped();
    case setting_use::absent:
    case setting_use::replace: return dropped();
  }
  return line;
}

std::optional<std::string> filter_from(const header_rule&, const std::string& line,
                                       connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  switch (use_of(settings->from_setting)) {
    case setting_use::absent: return dropped();
    case setting_use::keep: return line;
    // "@" has no cookie meaning here: it is the address sent.
    case setting_use::keep_for_cookie_sites:
    case setting_use::replace: return replaced(word_modified, "From: " + *settings->from_setting);
  }
  return line;
}

// The browser's cookies leave the block here and come back in one line
// through add_cookie_header.
std::optional<std::string> collect_cookie(const header_rule& row, const std::string& line,
                                          connection_state* csp) {
  if (csp->may_send_cookies == 0) return dropped();
  text_list_append(&csp->cookies, text_after_pattern(row, line));
  return std::nullopt;
}

// Reached only by a bare "Range:" line: the row compares more characters than
// its pattern has, so every "Range: bytes=..." line passes untouched.
std::optional<std::string> filter_range(const header_rule&, const std::string&,
                                        connection_state*) {
  return dropped(word_default);
}

std::optional<std::string> collect_forwarded_for(const header_rule&, const std::string& line,
                                                 connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  if (settings->add_forwarded_header != 0) csp->forwarded_for_line = line;
  return std::nullopt;
}

std::optional<std::string> drop_header(const header_rule&, const std::string&,
                                       connection_state*) {
  return dropped();
}

// The server is sent the authority the request line names, whatever Host
// the browser wrote: a Host that disagrees would have the server (or a
// cache before it) answer for one site what was asked of another. Only the
// first Host line stays. A request without a host of its own (the
// gateway's) keeps its line.
std::optional<std::string> filter_host(const header_rule&, const std::string& line,
                                       connection_state* csp) {
  const std::optional<std::string>& host_port = csp->request.host_port;
  if (!host_port || host_port->empty()) return line;
  if (csp->host_line_sent) return dropped();
  csp->host_line_sent = true;
  const std::string host_line = "Host: " + *host_port;
  if (host_line == line) return line;
  return replaced(word_modified, host_line);
}

// Proxy-Authorization is meant for murkgate or an HTTP proxy after it, and
// Proxy-Authenticate comes from such a proxy: they pass only on the way to
// and from the proxy named by "forward-proxy-auth", and a web server never
// sees the browser's proxy credentials.
std::optional<std::string> filter_proxy_auth(const header_rule&, const std::string& line,
                                             connection_state* csp) {
  if (csp->proxy_auth_upstream) return line;
  return dropped();
}

// The browser's Origin line passes unchanged; a copy stays with the record
// for the filters that judge where a request came from.
std::optional<std::string> keep_origin_line(const header_rule&, const std::string& line,
                                            connection_state* csp) {
  csp->origin_line = line;
  return line;
}

// Every cookie a server sets goes to the jar, kept or not; one write per
// record, so records of other connections never land inside it.
std::optional<std::string> filter_set_cookie(const header_rule& row, const std::string& line,
                                             connection_state* csp) {
  if (jar_file != nullptr) {
    const std::optional<std::string>& host = csp->request.host;
    std::string record = host ? *host : std::string();
    record += '\t';
    record += text_after_pattern(row, line);
    record += '\n';
    if (::write(fileno(jar_file), record.data(), record.size()) !=
        static_cast<ssize_t>(record.size())) {
      log_failure("%s: write to jarfile failed: ", program_name);
    }
  }
  if (csp->may_accept_cookies != 0) return line;
  return dropped();
}

void add_cookie_header(connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  std::string text;
  auto join = [&text](std::string_view cookie) {
    // An empty cookie (a bare "Cookie:" line, an empty wafer) adds nothing,
    // not a stray separator.
    if (cookie.empty()) return;
    if (!text.empty()) text += "; ";
    text += cookie;
  };
  for (const auto& cookie : csp->cookies.items) {
    if (cookie) join(*cookie);
  }
  // Wafers go to every site, whether or not the browser's cookies may.
  for (const auto& wafer : settings->wafer_list.items) {
    // A space, comma or semicolon would end the value or the cookie.
    if (wafer) join(encode_text(cookie_encode_table, *wafer));
  }
  if (!text.empty()) add_line(csp, "Cookie: " + text);
}

void add_forwarded_for_header(connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  if (settings->add_forwarded_header == 0) return;
  if (csp->forwarded_for_line) {
    add_line(csp, *csp->forwarded_for_line + ", " + csp->client_addr_text);
  } else {
    add_line(csp, "X-Forwarded-For: " + csp->client_addr_text);
  }
}

void add_extra_headers(connection_state* csp) {
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  for (const auto& line : settings->extra_header_list.items) {
    if (line) add_line(csp, *line);
  }
}

}  // namespace

const header_rule client_header_rules[] = {
    {"referer:", 8, filter_referer},
    {"user-agent:", 11, filter_user_agent},
    {"ua-", 3, filter_ua_line},
    {"from:", 5, filter_from},
    {"cookie:", 7, collect_cookie},
    {"range:", 19, filter_range},
    {"x-forwarded-for:", 16, collect_forwarded_for},
    {"proxy-connection:", 17, drop_header},
    // The relay says whether it keeps the browser's connection with a
    // Connection line of its own; the browser's would contradict it (its
    // wish is read before the rules run, relay/keepalive.h).
    {"connection:", 11, drop_header},
    {"origin:", 7, keep_origin_line},
    {"host:", 5, filter_host},
    {"proxy-authorization:", 20, filter_proxy_auth},
    // What a proxy before murkgate says about the browser and the way here.
    {"forwarded:", 10, drop_header},
    {"via:", 4, drop_header},
    {nullptr, 0, nullptr},
};

const header_rule server_header_rules[] = {
    {"set-cookie:", 11, filter_set_cookie},
    // The older cookie header sets cookies just the same.
    {"set-cookie2:", 12, filter_set_cookie},
    {"connection:", 11, drop_header},
    {"proxy-authenticate:", 19, filter_proxy_auth},
    {nullptr, 0, nullptr},
};

const header_adder client_header_adders[] = {add_cookie_header, add_forwarded_for_header,
                                             add_extra_headers, nullptr};

const header_adder no_header_adders[] = {nullptr};

std::string with_connection_close(const std::string& block) {
  std::string sent = block;
  sent.insert(sent.size() >= 2 ? sent.size() - 2 : 0, connection_close_line);
  return sent;
}
