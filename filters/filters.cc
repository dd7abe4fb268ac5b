// URL filters: the cookie, block and trust lookups over a connection's rule
// file versions, trust learning, and the pseudo-URLs with their pages.
#include "filters/filters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "filters/status_page.h"
#include "request/decode.h"
#include "request/encode.h"
#include "request/log.h"
#include "request/parsers.h"
#include "request/settings.h"
#include "request/ssplit.h"

namespace {

// The links of the two 202 responses lead back through the relay, which
// answers their paths on every host. A reserved name that never resolves:
// a browser that follows the link without the proxy reaches nobody.
constexpr char explanation_base[] = "http://murkgate.invalid";

constexpr char short_response_head[] =
    "Pragma: no-cache\n"
    "Last-Modified: Thu Jul 31, 1997 07:42:22 pm GMT\n"
    "Expires:       Thu Jul 31, 1997 07:42:22 pm GMT\n"
    "Content-Type: text/html\n"
    "\n";

constexpr char blocked_title[] =
    "<title>Internet Quellspire: Request for blocked URL</title>\n";
constexpr char untrusted_title[] =
    "<title>Internet Quellspire: Request for untrusted URL</title>\n";

// The request's host split into parts, or none when the request has no host
// or its host has no parts (the lookups then have no decision).
std::optional<url_pattern> split_request_host(const parsed_request& request) {
  if (!request.host) return std::nullopt;
  url_pattern host = split_domain(request.host->c_str());
  if (host.domain_count == 0) return std::nullopt;
  return host;
}

// One of the two 202 responses, its link carrying three URL-encoded values.
std::string short_response(const char* status, const char* title, const char* page_name,
                           const std::string& first, const std::string& second,
                           const std::string& third) {
  std::string response = page_frame(
      std::string(status) + short_response_head, title,
      "<body bgcolor=\"#ffffff\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n");
  response += "<center><a href=";
  response += explanation_base;
  response += page_name;
  response += '?';
  response += encode_text(url_encode_table, first);
  response += '+';
  response += encode_text(url_encode_table, second);
  response += '+';
  response += encode_text(url_encode_table, third);
  response += '>';
  response += product_logotype;
  response += "</a></center>\n</body>\n</html>\n";
  return response;
}

std::string untrusted_response(const parsed_request& request, const connection_state* csp) {
  return short_response("HTTP/1.0 202 Request for untrusted URL\n", untrusted_title,
                        "/iq-untrusted-url", text_or_empty(request.host_port),
                        text_or_empty(request.path),
                        csp->referer_line ? *csp->referer_line : std::string("undefined"));
}

// The values an explanation page was linked with: the query of its path
// split at "?" and "+", fields 2 to 4 decoded; none unless exactly 4 fields.
std::optional<std::vector<std::string>> explanation_values(const parsed_request& request) {
  std::string path = text_or_empty(request.path);
  char* fields[9];
  const int count = ssplit(path.data(), "?+", fields, 9, false, false);
  if (count != 4) return std::nullopt;
  return std::vector<std::string>{decode_url_text(fields[1]), decode_url_text(fields[2]),
                                  decode_url_text(fields[3])};
}

// The head shared by both explanation pages, up to "intercepted the request
// for HOST PATH\n".
std::string explanation_head(const char* title, const std::string& host,
                             const std::string& path, const relay_settings& relay) {
  std::string page = page_frame(std::string("HTTP/1.0 200 OK\r\n") + short_response_head, title);
  page += "<center><h1>";
  page += product_logotype;
  page += "</h1></center>\n";
  const std::string readme = documentation_home(relay);
  page += "The ";
  page += product_logotype;
  // The page stands on the refused site's origin: the status host refuses
  // a request whose Referer names another host, so the link sends none.
  page += " Proxy <a href=\"" + readme + "\"" +
          (relay.documentation_host ? " rel=\"noreferrer\"" : "") + ">(" + readme + ")</a> ";
  page += "intercepted the request for ";
  page += encode_text(html_encode_table, host);
  page += encode_text(html_encode_table, path);
  page += "\n";
  return page;
}

// Appends the learned line for request to the trust file: "~", the host and
// port as written, and for a path '/~user/...' that user's folder. One write
// of the whole line on a file opened for appending, so lines of concurrent
// connections never mix. False when the file cannot be written.
bool learn_trusted_site(const parsed_request& request, const relay_settings& settings) {
  std::string line = "~" + text_or_empty(request.host_port);
  const std::string& path = text_or_empty(request.path);
  if (path.compare(0, 2, "/~") == 0) {
    const size_t slash = path.find('/', 2);
    if (slash != std::string::npos) line += path.substr(0, slash + 1);
  }
  // The line is outside input written into a rule file: a "#" would cut it
  // into a shorter, wider pattern, and a "*" would trust a whole family of
  // hosts. Such a request goes on, unlearned.
  for (const char c : line) {
    if (c == '#' || c == '*' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  line += '\n';
  const std::optional<std::string>& trust_file_path = settings.trust_file_path;
  const std::string location = setting_path(trust_file_path.value_or(""));
  const int fd = open(location.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    log_failure("%s: can't append to trustfile '%s': ", program_name,
                trust_file_path.value_or("").c_str());
    return false;
  }
  const ssize_t written = write(fd, line.data(), line.size());
  const int err = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    errno = err;
    log_failure("%s: can't append to trustfile '%s': ", program_name,
                trust_file_path.value_or("").c_str());
    return false;
  }
  return true;
}

// Whether one of the trusted referrers of csp's trust file version admits
// the connection's Referer line.
bool referrer_is_trusted(const trust_rules& rules, const connection_state* csp) {
  constexpr size_t referer_prefix = 9;  // "Referer: "
  if (!csp->referer_line || csp->referer_line->size() <= referer_prefix) return false;
  const std::string line =
      "GET " + csp->referer_line->substr(referer_prefix) + " HTTP/1.0";
  parsed_request referrer;
  parse_request_line(line.c_str(), &referrer);
  if (!referrer.request_line) return false;
  const std::optional<url_pattern> host = split_request_host(referrer);
  if (!host) return false;
  for (const trust_rule* rule : rules.trusted_referrers) {
    if (url_pattern_matches(rule->pattern, referrer, *host)) return true;
  }
  return false;
}

}  // namespace

const intercept_entry intercept_table[] = {
    {"show-proxy-args", 14, show_proxy_args_page},
    {"iq-blocked-url", 14, blocked_url_page},
    {"iq-untrusted-url", 14, untrusted_url_page},
    {nullptr, 0, nullptr},
};

const cookie_rule* find_cookie_rule(const parsed_request* request, connection_state* csp) {
  const cookie_rules* rules = cookie_rules_of(csp);
  if (rules == nullptr) return nullptr;
  const std::optional<url_pattern> host = split_request_host(*request);
  if (!host) return nullptr;
  return rules->find(*request, *host);
}

std::optional<std::string> intercept_pseudo_url(const parsed_request* request,
                                                connection_state* csp) {
  // The last segment before the query: the explanation pages' queries hold
  // the blocked path, slashes and all, once the router has decoded it.
  std::string_view path = text_or_empty(request->path);
  path = path.substr(0, path.find('?'));
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
  const std::string_view segment = path.substr(slash + 1);
  for (const intercept_entry* row = intercept_table; row->name != nullptr; ++row) {
    const size_t length = static_cast<size_t>(row->length);
    if (segment.substr(0, length) == std::string_view(row->name, length)) {
      return row->page(request, csp);
    }
  }
  return std::nullopt;
}

std::optional<std::string> blocked_url_response(const parsed_request* request,
                                                connection_state* csp) {
  const block_rules* rules = block_rules_of(csp);
  if (rules == nullptr) return std::nullopt;
  const std::optional<url_pattern> host = split_request_host(*request);
  if (!host) return std::nullopt;
  const block_rule* rule = rules->find(*request, *host);
  if (rule == nullptr || rule->reject == 0) return std::nullopt;
  return short_response("HTTP/1.0 202 Request for blocked URL\n", blocked_title,
                        "/iq-blocked-url", text_or_empty(request->host_port),
                        text_or_empty(request->path), rule->pattern.spec);
}

std::optional<std::string> untrusted_url_response(const parsed_request* request,
                                                  connection_state* csp) {
  const trust_rules* rules = trust_rules_of(csp);
  if (rules == nullptr) return std::nullopt;
  const std::optional<url_pattern> host = split_request_host(*request);
  if (!host) return std::nullopt;
  if (const trust_rule* rule = rules->find(*request, *host)) {
    if (rule->reject == 0) return std::nullopt;
    return untrusted_response(*request, csp);
  }
  if (referrer_is_trusted(*rules, csp)) {
    // Learned or not, the request goes on: its referrer is trusted.
    learn_trusted_site(*request, *relay_settings_for(csp));
    return std::nullopt;
  }
  return untrusted_response(*request, csp);
}

std::string blocked_url_page(const parsed_request* request, connection_state* csp) {
  const auto values = explanation_values(*request);
  const std::string host = values ? (*values)[0] : "undefined_host";
  const std::string path = values ? (*values)[1] : "/undefined_path";
  const std::string pattern = values ? (*values)[2] : "undefined_pattern";
  std::string page = explanation_head(blocked_title, host, path, *relay_settings_for(csp));
  page += "because the URL matches the following pattern in the blockfile: ";
  page += encode_text(html_encode_table, pattern);
  page += "\n</body>\n</html>\n";
  return page;
}

std::string untrusted_url_page(const parsed_request* request, connection_state* csp) {
  const auto values = explanation_values(*request);
  const std::string host = values ? (*values)[0] : "undefined_host";
  const std::string path = values ? (*values)[1] : "/undefined_path";
  const std::string referrer = values ? (*values)[2] : "undefined";
  std::string page = explanation_head(untrusted_title, host, path, *relay_settings_for(csp));
  append_text(&page, "because the URL is not trusted.\n<br><br>\n");
  append_text(&page, "The referrer in this request was <strong>");
  append_text(&page, encode_text(html_encode_table, referrer));
  append_text(&page, "</strong><br>\n");
  append_text(&page, "<h3>The following referrers are trusted</h3>\n");
  if (const trust_rules* rules = trust_rules_of(csp)) {
    for (const trust_rule* rule : rules->trusted_referrers) {
      append_text(&page, encode_text(html_encode_table, rule->pattern.spec));
      append_text(&page, "<br>\n");
    }
  }
  const std::shared_ptr<const relay_settings> settings = relay_settings_for(csp);
  const text_list& trust_info_list = settings->trust_info_list;
  if (!trust_info_list.items.empty()) {
    append_text(&page,
                "<p>You can learn more about what this means and what you may be able "
                "to do about it by reading the following documents:<br>\n<ol>\n");
    for (const std::optional<std::string>& url : trust_info_list.items) {
      if (!url) continue;
      append_text(&page, "<li> <a href=" + *url + ">" + *url + "</a><br>\n");
    }
    append_text(&page, "</ol>\n");
  }
  append_text(&page, "</body>\n</html>\n");
  return page;
}
