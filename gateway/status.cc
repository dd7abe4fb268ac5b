// The status host's pages: the status page built from the gateway's live
// state, the report address with its bounded body read and the reports
// parsed as JSON, and the 404 page for the rest, each with the status host's header
// lines.
#include "gateway/status.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>


#include "base/program_dir.h"
#include "base/secret.h"
#include "gateway/blocking.h"
#include "gateway/help.h"
#include "gateway/leak_check.h"
#include "gateway/pages.h"
#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/site_origin_table.h"
#include "gateway/splitfile.h"
#include "gateway/webbugs.h"
#include "request/encode.h"

namespace {

// -1 before the first request, then 1 when the node answered the latest
// request, 0 when it did not. Written and read by connection threads.
std::atomic<int> node_answered{-1};

// How long a report's sender may pause before the rest of its body comes.
constexpr int report_read_pause_ms = 10000;

constexpr std::string_view no_content_reply = "HTTP/1.0 204 No Content\nConnection: close\n\n";
constexpr std::string_view status_page_head =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\nCache-Control: no-store\n\n";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool equals_nocase(const char* text, std::string_view word) {
  return text != nullptr && std::string_view(text).size() == word.size() &&
         starts_with_nocase(text, word);
}

// Outside text for the page: the password masked, markup characters as
// entities.
std::string html(std::string_view text) {
  return encode_text(html_encode_table, base::hide_secret(text));
}


// The value of the first header line named name (with its colon, any letter
// case) in a CR LF header block, or none.
std::optional<std::string_view> header_value(const char* header_text, std::string_view name) {
  if (header_text == nullptr) return std::nullopt;
  std::string_view rest(header_text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!starts_with_nocase(line, name)) continue;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
  }
  return std::nullopt;
}

// The two content types of policy reports. A page can send neither from
// another origin without a preflight, which this host never grants.
bool is_report_type(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/csp-report" || lower == "application/reports+json";
}

// The announced body length when it is a plain number within the limit.
std::optional<size_t> report_length(const char* header_text) {
  const std::optional<std::string_view> value = header_value(header_text, "content-length:");
  if (!value || value->empty() || value->size() > 7) return std::nullopt;
  size_t length = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length > report_limit_bytes) return std::nullopt;
  return length;
}

// The body: the bytes the relay already holds, then the rest from the
// socket. None when the browser goes away, pauses too long or sends more
// than it announced ahead of the rest.
std::optional<std::string> read_report_body(int client_socket, std::string_view held,
                                            size_t length) {
  if (held.size() > length) return std::nullopt;
  std::string body(held);
  char piece[1024];
  while (body.size() < length) {
    pollfd side{client_socket, POLLIN, 0};
    const int ready = poll(&side, 1, report_read_pause_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const size_t wanted = std::min(sizeof piece, length - body.size());
    const ssize_t n = ::recv(client_socket, piece, wanted, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    body.append(piece, static_cast<size_t>(n));
  }
  return body;
}

// Reports nest three levels deep (a list of reports, a report, its body);
// a body nested deeper than this is no report and is not parsed.
constexpr int report_depth_limit = 16;

// True when the brackets of text (outside its strings) nest at most limit
// deep.
bool nests_at_most(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The string member name of a JSON object, or none.
const std::string* string_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The fields of one violation: the csp-report object of the older shape,
// the body of a Reporting API report, or the object itself.
const nlohmann::json& violation_fields(const nlohmann::json& report) {
  for (const char* wrapper : {"csp-report", "body"}) {
    const auto found = report.find(wrapper);
    if (found != report.end() && found->is_object()) return *found;
  }
  return report;
}

// A report's document as the web-bug report shows it: the key, that is the
// path of a gateway address without its "/", else the address itself.
std::string page_of_document(std::string_view document, const gateway_settings& settings) {
  // A site's host stands for its key.
  std::string label = page_label_of_url(document, settings);
  if (label != document) return label;
  const size_t scheme_end = document.find("://");
  if (scheme_end != std::string_view::npos && url_names_gateway(document, settings)) {
    const size_t slash = document.find('/', scheme_end + 3);
    if (slash != std::string_view::npos && slash + 1 < document.size()) {
      return std::string(document.substr(slash + 1));
    }
  }
  return std::string(document);
}

long send_status_answer(browser_link* browser, std::string_view answer,
                        const gateway_settings& settings) {
  return send_whole_answer(browser, with_status_headers(answer, settings));
}

int answer_report(const char* header_text, const browser_request* request, browser_link* browser,
                  const gateway_settings& settings) {
  // Whatever came of the body, the connection ends with this answer.
  browser->may_keep = false;
  const int client_socket = browser->socket;
  const bool is_post = request != nullptr && equals_nocase(request->method, "POST");
  const std::optional<std::string_view> type = header_value(header_text, "content-type:");
  const std::optional<size_t> length = report_length(header_text);
  if (!is_post || !type || !is_report_type(*type) || !length) {
    send_status_answer(browser, not_found_answer(), settings);
    return 1;
  }
  const std::optional<std::string> body =
      read_report_body(client_socket, request->body_start, *length);
  if (!body) {
    send_status_answer(browser, not_found_answer(), settings);
    return 1;
  }
  for (const refused_load& load : parse_policy_report(*body, settings)) {
    note_web_bug(load.page, load.host);
  }
  send_status_answer(browser, no_content_reply, settings);
  return 1;
}

}  // namespace

bool is_status_host(const char* host, const gateway_settings& settings) {
  return settings.status_host && host != nullptr && *settings.status_host == host;
}

void set_status_node(gateway_settings* settings, std::string address, int port) {
  settings->node_address_shown = std::move(address);
  settings->node_port_shown = port;
}

void note_node_answer(bool answered) { node_answered.store(answered ? 1 : 0); }

bool names_proxy_args(std::string_view path) {
  path = path.substr(0, path.find('?'));
  const size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return segment.substr(0, 14) == "show-proxy-arg";
}

std::string with_status_headers(std::string_view answer, const gateway_settings& settings) {
  std::string lines;
  for (const std::string& line : settings.gateway_header_lines) {
    if (starts_with_nocase(line, "access-control-")) continue;
    lines += line;
    lines += '\n';
  }
  lines += status_frame_line;
  // The configured lines are put in here, not by with_gateway_headers.
  const size_t end = answer.find("\n\n");
  if (end == std::string_view::npos) return std::string(answer);
  std::string out(answer.substr(0, end + 1));
  out += lines;
  out += answer.substr(end + 1);
  return out;
}

std::vector<refused_load> parse_policy_report(std::string_view body,
                                              const gateway_settings& settings) {
  std::vector<refused_load> loads;
  if (!nests_at_most(body, report_depth_limit)) return loads;
  // Parsed without exceptions: a malformed body is a discarded value.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return loads;
  auto add = [&](const nlohmann::json& report) {
    if (!report.is_object()) return;
    const nlohmann::json& fields = violation_fields(report);
    const std::string* document = string_member(fields, "document-uri");
    if (document == nullptr) document = string_member(fields, "documentURL");
    const std::string* blocked = string_member(fields, "blocked-uri");
    if (blocked == nullptr) blocked = string_member(fields, "blockedURL");
    if (document == nullptr || blocked == nullptr) return;
    const std::optional<url_host> host = host_of_url(*blocked);
    if (host) loads.push_back(refused_load{page_of_document(*document, settings), host->host});
  };
  if (parsed.is_array()) {
    for (const nlohmann::json& report : parsed) add(report);
  } else {
    add(parsed);
  }
  return loads;
}

std::string status_page(const gateway_settings& settings) {
  std::string page(status_page_head);
  page +=
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>murkgate status</title></head>\n"
      "<body>\n<h1>murkgate status</h1>\n"
      "<p><a href=\"/help\">murkgate's help</a> (its README)</p>\n";
  page += web_blocking_enabled() != 0
              ? "<p>Web blocking is <b>on</b>: requests for the ordinary web are refused.</p>\n"
              : "<p>Web blocking is <b>off</b>: requests for the ordinary web are relayed.</p>\n";
  const lockout_state lockout = switch_lockout_now();
  if (lockout.locked) {
    const int64_t until = static_cast<int64_t>(std::time(nullptr)) + (lockout.remaining_ms + 999) / 1000;
    page += "<p>The switches are <b>locked</b> after wrong passwords, until " + utc_time_text(until) +
            ".</p>\n";
  } else {
    page += "<p>No lockout of the switches runs.</p>\n";
  }
  page += "<p>Murkway node: " + html(settings.node_address_shown) + ":" +
          std::to_string(settings.node_port_shown);
  switch (node_answered.load()) {
    case 1: page += ", which answered the last request.</p>\n"; break;
    case 0: page += ", which did <b>not</b> answer the last request.</p>\n"; break;
    default: page += ", not asked since start.</p>\n";
  }
  if (settings.site_origins != 0) {
    const std::string table_path = expand_data_path(settings.site_origin_table_path);
    site_origin_table& table = site_origins();
    table.use_file(table_path);
    page += "<p>Site-origin table: " + std::to_string(table.size()) + " of at most " +
            std::to_string(site_origin_table_limit) +
            " sites whose key is too long for a host name, " +
            (table_path.empty() ? std::string("kept until murkgate ends")
                                : "kept in " + html(table_path)) +
            ".</p>\n";
  }

  page += "<h2>Split-file downloads in progress</h2>\n";
  const std::vector<split_download> downloads = split_downloads_now();
  if (downloads.empty()) {
    page += "<p>None.</p>\n";
  } else {
    page += "<table border=\"1\">\n<tr><th>Key</th><th>Blocks done</th><th>Bytes sent</th></tr>\n";
    for (const split_download& d : downloads) {
      page += "<tr><td>" + html(d.key) + "</td><td>" + std::to_string(d.blocks_done) + " of " +
              std::to_string(d.blocks_total) + "</td><td>" + std::to_string(d.bytes_sent) +
              "</td></tr>\n";
    }
    page += "</table>\n";
  }

  page += "<h2>Leak checks</h2>\n";
  const std::vector<leak_result> checks = leak_results_now();
  if (checks.empty()) {
    page += "<p>None so far (<a href=\"http://murk/leak-check\">http://murk/leak-check</a> "
            "runs one when \"leak-check\" is set).</p>\n";
  } else {
    page += "<table border=\"1\">\n<tr><th>When</th><th>Browser</th><th>WebRTC</th>"
            "<th>Around murkgate</th></tr>\n";
    for (const leak_result& r : checks) {
      std::string leaks;
      if (r.stun) leaks += "WebRTC STUN packet; ";
      if (r.bypass) leaks += "direct loopback connection; ";
      if (leaks.empty()) leaks = "nothing";
      page += "<tr><td>" + utc_time_text(r.at_s) + "</td><td>" + html(r.browser) + "</td><td>" +
              (r.webrtc ? "on" : "off") + "</td><td>" + html(leaks) + "</td></tr>\n";
    }
    page += "</table>\n";
  }

  page += "<h2>Web bugs refused</h2>\n";
  const std::vector<web_bug_page> pages = web_bugs().rows();
  if (pages.empty()) {
    page += "<p>None so far.</p>\n";
  } else {
    page +=
        "<p>Outside hosts that Murkway pages asked for, refused by the browser under the "
        "gateway's policy, by web blocking or by the referrer guard. Newest first.</p>\n"
        "<table border=\"1\">\n<tr><th>Page</th><th>Host</th><th>Count</th><th>Last</th></tr>\n";
    for (const web_bug_page& row : pages) {
      for (const web_bug_host& host : row.hosts) {
        page += "<tr><td>" + html(row.page) + "</td><td>" + html(host.host) + "</td><td>" +
                std::to_string(host.count) + "</td><td>" + utc_time_text(host.last_s) + "</td></tr>\n";
      }
    }
    page += "</table>\n";
  }
  page += "</body></html>\n";
  return page;
}

int status_host_serve(char* path, const char* header_text, const browser_request* request,
                      browser_link* browser, const gateway_settings& settings) {
  const std::string_view asked = path != nullptr ? path : "";
  if (names_proxy_args(asked)) return 0;
  if (asked == report_path) return answer_report(header_text, request, browser, settings);
  const bool is_get =
      request == nullptr || request->method == nullptr || equals_nocase(request->method, "GET");
  if (is_get && names_help_page(asked)) {
    send_status_answer(browser, help_answer(find_readme(base::program_dir())), settings);
  } else if (is_get && (asked.empty() || asked.front() == '?')) {
    send_status_answer(browser, status_page(settings), settings);
  } else {
    send_status_answer(browser, not_found_answer(), settings);
  }
  return 1;
}
