// Node request routing: the status host has its own pages, the gateway's
// pseudo hosts and port go to the gateway handler, retired ".murk" hosts get
// their notice page, and the rest of the web is refused while web blocking
// is on (or, with the referrer guard, when a gateway page asked for it) or
// handed back to the relay.
#include "gateway/route.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/printable.h"
#include "base/secret.h"
#include "gateway/blocking.h"
#include "gateway/leak_check.h"
#include "gateway/map_key.h"
#include "gateway/metadata_cache.h"
#include "gateway/send.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/site_origin.h"
#include "gateway/site_origin_table.h"
#include "gateway/status.h"
#include "gateway/webbugs.h"
#include "request/decode.h"
#include "nodelib/mwp.h"
#include "request/parsers.h"

namespace {

// The router's copy of the host holds at most this many characters.
constexpr size_t host_limit = 127;
constexpr size_t notice_limit = 5120;
constexpr size_t notice_key_limit = 256;

// Placeholders: site, gateway_port, site, gateway_port, site.
constexpr char pseudo_dns_template[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer User Update</title>\n</head>\n"
    "<body bgcolor=\"#ffe0ff\" text=#000000 link=\"#000040\"vlink=\"#000040\" "
    "alink=\"#000040\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer User "
    "Update!</h1>\n"
    "<font size=3>\n"
    "You are trying to surf a Gloamer site\n"
    "via the pseudo-DNS address <b>\"www.%s.murk\"</b><br>\n"
    "Please note that due to security issues, this 'pseudo-dns'\n"
    "feature no longer exists within Gloamer\n"
    "<br><br>\n"
    "The correct Murkway address for the site you're after is:\n"
    "<br><br>\n"
    "<b><font size=\"-1\">\n"
    "<a href=\"http://127.0.0.1:%d/gloamer/%s//\">http://127.0.0.1:%d/gloamer/"
    "%s//</a></b>\n"
    "</font><br><br>\n"
    "Please bookmark this address after you click on the above link\n"
    "<br><br>\n"
    "<p align=\"left\"><font size=\"-1\">Notes:</font></p>\n"
    "<ul>\n"
    "<li><div align=\"left\"><font size=\"-1\">\n"
    "This is <i>not</i> a bug</font></div></li><li><div align=\"left\"><font "
    "size=\"-1\">\n"
    "You will always see this notice if you're trying to surf a site as\n"
    " <b>www.somesite.murk</b></font></div></li>\n"
    "</ul>\n"
    "</body></html>\n";

// Where a desktop build would raise a modal alert, a console build writes
// one line: nobody has to dismiss it, so nothing waits.
void panic_alert(const char* text) {
  std::fprintf(stderr, "murkgate: %s\n", text);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Where a request for a host goes once the status host is ruled out.
enum class host_kind { gateway, pseudo_dns, web };

// host_copy loses the alternative-root suffix here, as the router cuts it.
host_kind kind_of(std::string* host_copy, int port) {
  const std::string_view suffix = alternative_root_suffix;
  if (host_copy->size() > suffix.size() && ends_with(*host_copy, suffix)) {
    host_copy->resize(host_copy->size() - suffix.size());
  }
  const std::string& copy = *host_copy;
  if (copy == "murk") return host_kind::gateway;
  if (copy.size() > 4 && ends_with(copy, ".murk")) return host_kind::pseudo_dns;
  if (copy == "127.0.0.1" || copy == "localhost" || copy == "murkway" || copy == "gloamer") {
    return host_kind::gateway;
  }
  if (port == gateway_port) return host_kind::gateway;
  return host_kind::web;
}

// ---- Site origins --------------------------------------------------------

// Placeholders: the address twice (escaped for HTML).
constexpr char site_redirect_reply[] =
    "HTTP/1.0 301 Moved Permanently\nConnection: close\nLocation: %s\n"
    "Content-Type: text/html\n\n"
    "<html><head><title>Moved</title></head><body>\n"
    "<p>This site has an address of its own: <a href=\"%s\">%s</a></p>\n"
    "</body></html>\n";

// Placeholder: the host, escaped for HTML.
constexpr char unknown_site_reply[] =
    "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Unknown Site Address</title>\n"
    "</head><body>\n"
    "<h1>Unknown Site Address</h1>\n"
    "<p>The address <b>%s</b> stands for a Murkway site whose key is too long for\n"
    "a host name, and murkgate's table of such sites has no entry for it (it\n"
    "was made by another murkgate, or dropped from a full table).</p>\n"
    "<p>Open the site by its key, as <b>http://murk/SSK@key/site//</b>: murkgate\n"
    "then sends you to its address again.</p>\n"
    "</body></html>\n";

std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A decoded path as it may stand in a Location line: bytes outside the
// characters of a URL's path and query are %-escaped again.
std::string url_path_text(std::string_view text) {
  static constexpr char allowed[] = "-._~!$&'()*+,;=:@/?";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::strchr(allowed, c) != nullptr) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

// The site of host with "site-origins" on; none otherwise.
std::optional<site_host> site_of_host(std::string_view host, const gateway_settings& settings) {
  if (settings.site_origins == 0) return std::nullopt;
  return parse_site_host(host);
}

// The table, on the file settings name.
site_origin_table& site_table(const gateway_settings& settings) {
  site_origin_table& table = site_origins();
  table.use_file(expand_data_path(settings.site_origin_table_path));
  return table;
}

// The address of rest (decoded; a query included) at root's own host. A
// root that takes the digest form is noted in the table first.
std::string site_url(const std::string& root, std::string_view rest,
                     const gateway_settings& settings) {
  const std::string host = site_host_of(root);
  if (is_digest_form(host)) site_table(settings).remember(site_digest(root), root);
  return "http://" + host + "/" + url_path_text(rest);
}

void send_site_redirect(browser_link* browser, const std::string& location,
                        const gateway_settings& settings) {
  const std::string shown = html_text(location);
  mwp::mwpLog(mwp::mwpLogNormal, "301: %s", location.c_str());
  send_page(browser,
            base::format_text(site_redirect_reply, location.c_str(), shown.c_str(), shown.c_str()),
            settings);
}

// The site address of a key text as a gateway path names it ("KSK@s//page",
// "?key=KSK@s&submit=Go", "CHK@x?q"), the query kept; none for what is not a
// key of a site (the gateway page, robots.txt, the switches, a key the
// gateway refuses anyway). Asked on a site's host (from_site), a root that
// takes the digest form goes to the path form on the gateway's host, which
// adds it to the table: the shipped content policy lets no site page load
// from there, so a page's images and scripts cannot flood the table and
// push the user's saved sites out, while a clicked link still arrives.
std::optional<std::string> site_location_of_key(std::string_view path,
                                                const gateway_settings& settings,
                                                bool from_site = false) {
  std::string key;
  std::string query;
  if (path.substr(0, 5) == "?key=") {
    key = std::string(path.substr(5));
    key = key.substr(0, key.find('&'));
  } else {
    const size_t question = path.find('?');
    key = std::string(path.substr(0, question));
    if (question != std::string_view::npos) query = std::string(path.substr(question));
  }
  if (key.empty() || key == "gloamer/" || key == "/" || key == "robots.txt" ||
      classify_switch_path(path) != switch_path::none || key.size() > gateway_key_limit ||
      std::any_of(key.begin(), key.end(), base::is_control_byte) || map_key_rewrite(key) != 0) {
    return std::nullopt;
  }
  const std::optional<site_address> address = split_site_key(key);
  if (!address) return std::nullopt;
  if (from_site && is_digest_form(site_host_of(address->root))) {
    const std::string key_path =
        address->has_path ? address->root + "//" + address->rest : address->root;
    return "http://murk/" + url_path_text(key_path + query);
  }
  return site_url(address->root, address->rest + query, settings);
}

}  // namespace

std::optional<url_host> host_of_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  url_host found;
  found.port = scheme == "https" ? 443 : 80;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    int port = 0;
    for (const char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    found.port = port;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  found.host = std::string(authority);
  return found;
}

namespace {

// The Referer or Origin of request that names a gateway host, as the
// browser sent it; empty when neither does.
std::string_view gateway_page_of(const browser_request* request,
                                 const gateway_settings& settings) {
  if (request == nullptr) return {};
  for (const char* line : {request->referer_line, request->origin_line}) {
    const std::string_view value = header_line_value(line);
    if (url_names_gateway(value, settings)) return value;
  }
  return {};
}

// True when request carries a Referer or Origin line that names anything but
// a gateway host or the status host ("Origin: null" too): an ordinary web
// page asked for it.
bool asked_by_outside_page(const browser_request* request, const gateway_settings& settings) {
  if (request == nullptr) return false;
  for (const char* line : {request->referer_line, request->origin_line}) {
    const std::string_view value = header_line_value(line);
    if (!value.empty() && !url_names_gateway(value, settings)) return true;
  }
  return false;
}

// The address of a request for the ordinary web as the browser asked it:
// "host:port" for a tunnel, else "http://host[:port]/path".
std::string refused_address(const route_request& request, const std::string& host) {
  const browser_request* browser = request.browser;
  const bool tunnel = browser != nullptr && browser->method != nullptr &&
                      std::strcmp(browser->method, "CONNECT") == 0;
  std::string address(tunnel ? "" : "http://");
  address.append(host);
  if (tunnel || request.port != 80) {
    address.push_back(':');
    address.append(std::to_string(request.port));
  }
  if (!tunnel) {
    address.push_back('/');
    address.append(request.path);
  }
  return address;
}

// Refuses an ordinary-web request with the blocking alert, noting it in the
// web-bug report when a gateway page asked for it.
int refuse_web_request(const std::string& host, const route_request& request, browser_link* browser,
                       const gateway_settings& settings) {
  const std::string_view page = gateway_page_of(request.browser, settings);
  if (!page.empty()) note_web_bug(page_label_of_url(page, settings), host);
  const bool confined =
      request.browser != nullptr && request.browser->door == browser_door::unix_socket;
  return send_blocked_alert(browser, settings, refused_address(request, host), confined);
}

}  // namespace

bool is_gateway_host(std::string_view host, int port, const gateway_settings& settings) {
  if (site_of_host(host, settings)) return true;
  std::string copy(host);
  if (is_status_host(copy.c_str(), settings)) return true;
  return kind_of(&copy, port) != host_kind::web;
}

bool url_names_gateway(std::string_view url, const gateway_settings& settings) {
  const std::optional<url_host> found = host_of_url(url);
  return found && is_gateway_host(found->host, found->port, settings);
}

std::string page_label_of_url(std::string_view url, const gateway_settings& settings) {
  const std::optional<url_host> found = host_of_url(url);
  if (!found) return std::string(url);
  const std::optional<site_host> site = site_of_host(found->host, settings);
  if (!site) return std::string(url);
  std::string root = site->root;
  if (root.empty()) {
    std::optional<std::string> known = site_table(settings).find(site->digest);
    if (!known) return std::string(url);
    root = std::move(*known);
  }
  const size_t scheme_end = url.find("://");
  const size_t slash = url.find('/', scheme_end + 3);
  std::string_view rest = slash == std::string_view::npos ? "" : url.substr(slash + 1);
  rest = rest.substr(0, rest.find('#'));
  return rest.empty() ? root : root + "//" + std::string(rest);
}

std::string_view header_line_value(const char* line) {
  if (line == nullptr) return {};
  std::string_view text(line);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  text.remove_prefix(colon + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

void pseudo_dns_notice(const char* host_copy, browser_link* browser,
                       const gateway_settings& settings) {
  std::string_view site(host_copy);
  site.remove_suffix(site.size() >= 5 ? 5 : site.size());
  if (site.substr(0, 4) == "www.") site.remove_prefix(4);
  const std::string site_name(site);

  std::string key(notice_key_limit, '\0');
  const int key_length = std::snprintf(key.data(), key.size(),
                                       "murkway:KSK@gloamer/%s", site_name.c_str());
  key.resize(static_cast<size_t>(key_length) < key.size()
                 ? static_cast<size_t>(key_length)
                 : key.size() - 1);
  // The host is the browser's text: control bytes reach the console as "?".
  std::printf("200: %s\n", base::printable(base::hide_secret(key)).c_str());
  std::fflush(stdout);

  std::string reply(notice_limit, '\0');
  const int wanted = std::snprintf(
      reply.data(), reply.size(), pseudo_dns_template, site_name.c_str(),
      gateway_port, site_name.c_str(), gateway_port, site_name.c_str());
  if (wanted < 0) return;
  if (static_cast<size_t>(wanted) > notice_limit - 1) {
    panic_alert("panic: http_reply too long");
    reply.resize(notice_limit - 1);
    // A page cut short ends its connection.
    send_answer(browser->socket, reply, settings);
    return;
  }
  reply.resize(static_cast<size_t>(wanted));
  send_page(browser, reply, settings);
}

namespace {

// The metadata cache's partition of a request: the site of the page that
// asked, as its Referer names it (a site's host, or the root in the path
// form of a gateway host). None for a request without Referer (a typed
// address, a page that sends none) or with any other: such a request neither
// reads nor stores, so that no page can time its loads to learn what the
// reader opened elsewhere, while a site's own subresources still hit.
std::optional<std::string> cache_partition_of(const browser_request* browser,
                                              const gateway_settings& settings) {
  if (browser == nullptr) return std::nullopt;
  const std::string_view referer = header_line_value(browser->referer_line);
  const std::optional<url_host> found = host_of_url(referer);
  if (!found) return std::nullopt;
  if (site_of_host(found->host, settings)) return metadata_host_partition(found->host);
  std::string host = found->host;
  if (is_status_host(host.c_str(), settings) ||
      kind_of(&host, found->port) != host_kind::gateway) {
    return std::nullopt;
  }
  const size_t slash = referer.find('/', referer.find("://") + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = referer.substr(slash + 1);
  path = path.substr(0, path.find_first_of("?#"));
  std::string key = decode_gateway_path(path);
  if (key.empty() || key.find('\0') != std::string::npos ||
      std::any_of(key.begin(), key.end(), base::is_control_byte) || map_key_rewrite(key) != 0) {
    return std::nullopt;
  }
  return metadata_root_partition(key);
}

// Answers a request for a site's host: the document below the site's root,
// or a redirect (a link that names another key goes to that key's host, or
// to the gateway's host for a root of the digest form; a digest host whose
// root fits a full host goes there), or the page of an
// unknown digest. serve(key) answers a key as the gateway does.
template <typename Serve>
route_result serve_site(const site_host& site, const std::string& path, browser_link* browser,
                        const gateway_settings& settings, Serve serve) {
  std::string root = site.root;
  if (root.empty()) {
    std::optional<std::string> known = site_table(settings).find(site.digest);
    if (!known) {
      mwp::mwpLog(mwp::mwpLogNormal, "404: unknown site address %s.invalid",
                  site.digest.c_str());
      send_page(browser,
                base::format_text(unknown_site_reply, html_text(site.digest + ".invalid").c_str()),
                settings);
      return route_result::taken;
    }
    root = std::move(*known);
    if (!is_digest_form(site_host_of(root))) {
      send_site_redirect(browser, site_url(root, path, settings), settings);
      return route_result::taken;
    }
  }
  // An absolute link of an existing site, "/KSK@other//page" or "/CHK@x".
  if (names_a_key(path)) {
    if (const std::optional<std::string> location =
            site_location_of_key(path, settings, /*from_site=*/true)) {
      send_site_redirect(browser, *location, settings);
      return route_result::taken;
    }
  }
  return serve(path.empty() ? root : root + "//" + path);
}

// gateway_route's work: every answer goes to browser, which says whether
// the connection stays.
route_result route_to_answer(const route_request& request, browser_link* browser) {
  // Every step of the answer reads this one record, whatever a reload
  // installs meanwhile.
  const std::shared_ptr<const gateway_settings> record =
      request.settings ? request.settings : current_gateway_settings();
  const gateway_settings& settings = *record;
  // A site's host may be longer, up to what DNS names take.
  const std::optional<site_host> site =
      request.host ? site_of_host(*request.host, settings) : std::nullopt;
  const bool host_too_long = request.host && request.host->size() > host_limit && !site;
  if (host_too_long) panic_alert("panic: host too long");

  // Decoded for every request; the relay decodes its own copy alike.
  std::string path = decode_gateway_path(request.path);
  // A decoded NUL would cut a key short into another key: such a path names
  // no key (the router's own hosts answer it with the 404 page).
  const bool holds_nul = path.find('\0') != std::string::npos;
  const std::string header_copy(request.header_text);
  const char* header_text = request.header_text.empty() ? nullptr : header_copy.c_str();
  auto serve_key = [&](std::string key) {
    if (holds_nul) {
      send_not_found(browser, key.c_str(), settings);
      return route_result::taken;
    }
    const std::optional<std::string> partition = cache_partition_of(request.browser, settings);
    gateway_serve(partition ? partition->c_str() : nullptr, key.data(), header_text, browser,
                  settings);
    return route_result::taken;
  };
  auto serve = [&](const char*) { return serve_key(path); };

  // Such a host does not fit the router's copy; it is refused, not cut, so
  // that a shortened name can never pass as a different host.
  if (host_too_long) {
    send_page(browser, bad_request_reply, settings);
    return route_result::taken;
  }

  std::string host_copy = request.host ? std::string(*request.host) : "murk";
  // Before anything is asked of the node or the switches: a web page's
  // request never looks a key up, shows murkgate's pages or counts as a
  // guess.
  if (settings.gateway_referrer_guard != 0 &&
      is_gateway_host(host_copy, request.port, settings) &&
      asked_by_outside_page(request.browser, settings)) {
    send_outside_page_refusal(browser, settings);
    return route_result::taken;
  }
  const browser_door door =
      request.browser != nullptr ? request.browser->door : browser_door::murkway_port;
  // The everyday browser's door relays the web and serves nothing else.
  if (door == browser_door::relay_port && is_gateway_host(host_copy, request.port, settings)) {
    send_relay_door_page(browser, settings);
    return route_result::taken;
  }
  // Answered with blocking on or off, and never relayed.
  if (is_status_host(host_copy.c_str(), settings)) {
    return status_host_serve(path.data(), header_text, request.browser, browser, settings) != 0
               ? route_result::taken
               : route_result::not_taken;
  }
  if (site) {
    return serve_site(*site, path, browser, settings,
                      [&](std::string key) { return serve_key(std::move(key)); });
  }
  switch (kind_of(&host_copy, request.port)) {
    case host_kind::gateway:
      // The check tells a probe through the proxy (absolute form) from one
      // around it (origin form, no host).
      if (settings.leak_check != 0 && is_leak_check_path(path)) {
        leak_check_serve(path, request.host.has_value(), murkway_door_port(), browser);
        return route_result::taken;
      }
      // A site named in the path form goes to its own host. Not for a
      // request without host: that browser talks to murkgate as a web
      // server, not as its proxy, and could not reach the site's host.
      if (settings.site_origins != 0 && request.host && !holds_nul) {
        if (const std::optional<std::string> location = site_location_of_key(path, settings)) {
          send_site_redirect(browser, *location, settings);
          return route_result::taken;
        }
      }
      return serve(host_copy.c_str());
    case host_kind::pseudo_dns:
      pseudo_dns_notice(host_copy.c_str(), browser, settings);
      return route_result::taken;
    case host_kind::web:
      break;
  }
  // The relay door relays whatever the switch says; the confined browser's
  // socket never reaches the web.
  const bool web_refused = door == browser_door::unix_socket ||
                           (door == browser_door::murkway_port && web_blocking_enabled() != 0);
  if (web_refused ||
      // A page of the gateway may not reach the web, even with blocking
      // off; a typed address carries no Referer or Origin and goes through.
      (settings.referrer_guard != 0 && !gateway_page_of(request.browser, settings).empty())) {
    refuse_web_request(host_copy, request, browser, settings);
    return route_result::taken;
  }
  return holds_nul ? route_result::bad_path : route_result::not_taken;
}

}  // namespace

route_result gateway_route(const route_request& request, int client_socket) {
  browser_link browser;
  browser.socket = client_socket;
  // Only a GET's answer may be followed by another request: the gateway
  // answers a HEAD with a whole page, whose body the browser would read as
  // the start of the next answer.
  const browser_request* facts = request.browser;
  browser.may_keep = request.keep_allowed && facts != nullptr && facts->method != nullptr &&
                     std::strcmp(facts->method, "GET") == 0;
  const route_result result = route_to_answer(request, &browser);
  return result == route_result::taken && browser.kept ? route_result::taken_kept : result;
}
