// The 404 pages of keys: the plain page, the missing-document page and the
// page that says which key and why. Every Murkway page shares the origin
// http://murk and can read these answers, so they hold nothing but what the
// browser asked and the node answered about it, escaped as text.
#include "gateway/pages.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/site_origin.h"
#include "request/encode.h"

namespace {

constexpr std::string_view page_head =
    "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\n";

// With "missing-documents" alone: this heading, the line naming the site
// and the document, and the link to the site's default document.
constexpr std::string_view missing_document_top =
    "<html><head><title>Gloamer - Document Not Found</title>\n"
    "</head><body>\n"
    "<h1>Document Not Found</h1>\n";

// With "helpful-pages": the plain page's heading, then the key, the reason,
// the site's default document for a missing one, how addresses are
// written, and the way back.
constexpr std::string_view helpful_top =
    "<html><head><title>Gloamer - Page Not Found</title>\n"
    "</head><body>\n"
    "<h1>Page Not Found</h1>\n"
    "<h3>Sorry, but I was unable to find the Murkway page you requested</h3>\n";
constexpr std::string_view helpful_bottom =
    "<p>An address names a key, as in <b>http://murk/KSK@name</b>, or a document of a "
    "site after a double slash, as in <b>http://murk/KSK@site//page.html</b>; "
    "<b>http://murk/KSK@site//</b> opens the site's default document.</p>\n"
    "<p><a href=\"http://murk/\">The gateway page</a> takes a key to open.</p>\n"
    "</body></html>\n";

// The wrong-password page's look. Placeholder: when the lockout ends.
constexpr char lockout_page[] =
    "HTTP/1.0 403 Access Denied\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer Security Alert</title>\n"
    "</head><body bgcolor=\"#000000\" text=#FF9966 link=\"#FF9966\"vlink=\"#FF9966\" "
    "alink=\"#FF9966\">\n"
    "<font face=\"Arial, Helvetica, sans-serif\"><h1>Gloamer Security Alert!</h1>\n"
    "<font size=3>The web blocking switches are <b>locked</b> until <b>%s</b>, after "
    "too many wrong passwords in a short time.<br><br>\n"
    "Until then no password switches web blocking off, not even the right one; "
    "<b>http://murk/block?password</b> still switches it on.<br><br>\n"
    "If you did not type those passwords, a Murkway page you viewed may have been "
    "guessing them.<br>\n"
    "</font></body></html>\n";

std::string html(std::string_view text) { return encode_text(html_encode_table, text); }

// With site-origins the site's own host, whose root is the default
// document; a root of the digest form, which the host table must learn
// first, goes through the gateway's path form, which redirects there.
std::string default_document_address(const site_document& parts,
                                     const gateway_settings& settings) {
  if (settings.site_origins != 0) {
    if (const std::optional<site_address> site = split_site_key(parts.site + "//")) {
      const std::string host = site_host_of(site->root);
      if (!is_digest_form(host)) return "http://" + host + "/";
    }
  }
  return "http://murk/" + key_address_path(parts.site) + "//";
}

std::string missing_document_line(const site_document& parts) {
  if (parts.document.empty()) {
    return "<b>" + html(parts.site) + "</b> leads to a site that lacks the document its "
           "redirect names.";
  }
  return "The site <b>" + html(parts.site) + "</b> has no document named <b>" +
         html(parts.document) + "</b>.";
}

std::string reason_line(std::string_view key, const not_found_cause& cause) {
  const std::string detail = html(cause.detail);
  switch (cause.reason) {
    case not_found_reason::not_in_network:
      return "The node did not find this key in the network (DataNotFound): it was never "
             "inserted, it has dropped out of the network, or it is spelt differently "
             "(letter case counts).";
    case not_found_reason::no_route:
      return "The node could not reach enough of the network to look for this key "
             "(RouteNotFound). Try again later.";
    case not_found_reason::malformed_key:
      return detail.empty() ? std::string("This is not a key: the node refused it as malformed.")
                            : "This is not a key: " + detail + ".";
    case not_found_reason::missing_document:
      return missing_document_line(split_site_document(key));
    case not_found_reason::not_fetched:
      break;
  }
  if (!detail.empty()) return "The key could not be served: " + detail + ".";
  return "The key's metadata or redirects could not be followed, or the node broke off "
         "its answer; murkgate's console says which.";
}

std::string default_document_link(std::string_view key, const gateway_settings& settings) {
  const std::string address =
      html(default_document_address(split_site_document(key), settings));
  return "<p>The site's default document is <a href=\"" + address + "\">" + address +
         "</a></p>\n";
}

std::string helpful_page(std::string_view key, const not_found_cause& cause,
                         const gateway_settings& settings) {
  std::string page(page_head);
  page += helpful_top;
  page += "<p>Key: <b>" + html(key) + "</b></p>\n";
  page += "<p>" + reason_line(key, cause) + "</p>\n";
  if (cause.reason == not_found_reason::missing_document) {
    page += default_document_link(key, settings);
  }
  page += helpful_bottom;
  return page;
}

}  // namespace

site_document split_site_document(std::string_view key) {
  const size_t path = key.find("//");
  if (path == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, path)), std::string(key.substr(path + 2))};
}

std::string key_address_path(std::string_view key) {
  constexpr std::string_view kept = "-._~!$'()*+,;=:@/";
  std::string out;
  for (const char c : key) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9');
    if (alnum || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      out += escape;
    }
  }
  return out;
}

std::string not_found_answer_for(std::string_view key, const not_found_cause& cause,
                                 const gateway_settings& settings) {
  if (settings.helpful_pages != 0) return helpful_page(key, cause, settings);
  if (settings.missing_documents != 0 && cause.reason == not_found_reason::missing_document) {
    return std::string(page_head) + std::string(missing_document_top) + "<h3>" +
           missing_document_line(split_site_document(key)) + "</h3>\n" +
           default_document_link(key, settings) + "</body></html>\n";
  }
  return std::string(not_found_answer());
}

std::string utc_time_text(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string lockout_answer(int64_t until_s) {
  const std::string until = utc_time_text(until_s);
  char page[sizeof lockout_page + 32];
  std::snprintf(page, sizeof page, lockout_page, until.c_str());
  return page;
}

std::string refused_address_line(std::string_view address) {
  return "The address refused was <b>" + html(address) + "</b>; nothing was sent to it.<br><br>\n";
}
