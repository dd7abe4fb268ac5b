// The gateway's pages that say why: the 404 page for a key, with
// "helpful-pages" naming the key and the reason and showing how addresses
// are written, and with "missing-documents" the page of a site that lacks
// the document asked for; with "helpful-pages" also the page of a switch
// refused by the lockout and the line of the blocking alert that names the
// refused address. Without the directives the Part-fixed pages stay as they
// are. Pure functions of their arguments; safe on any thread.
#ifndef MURK_GATEWAY_PAGES_H
#define MURK_GATEWAY_PAGES_H

#include <cstdint>
#include <string>
#include <string_view>

struct gateway_settings;

// Why a key is answered with the 404 page.
enum class not_found_reason {
  not_in_network,    // the node answered DataNotFound
  no_route,          // the node answered RouteNotFound
  malformed_key,     // the node (URIError) or the gateway refused the key
  missing_document,  // a "//" part names no document of the site
  not_fetched,       // anything else: a failed reply, a broken walk
};

struct not_found_cause {
  not_found_reason reason = not_found_reason::not_fetched;
  // The node's Reason for a refused or failed key, or the gateway's own
  // words for a key it refused unasked; may be empty.
  std::string detail;
};

// The whole 404 answer (head and body, bare line feeds) for key as the
// browser asked it: the page of helpful-pages, else for a missing document
// with missing-documents the page naming the site and the document, else
// the plain 404 page. Every outside text is HTML-escaped; links lead to
// http://murk/, the site's default document with site-origins to the site's
// own host.
std::string not_found_answer_for(std::string_view key, const not_found_cause& cause,
                                 const gateway_settings& settings);

// The site of key (the text before its first "//") and the document asked
// of it (the text after), as the missing-document page names them.
struct site_document {
  std::string site;
  std::string document;
};
site_document split_site_document(std::string_view key);

// key as the path of an http://murk/ address: every byte but letters, digits
// and "-._~!$'()*+,;=:@/" as %XX, so that the gateway decodes it back to key.
std::string key_address_path(std::string_view key);

// The 403 answer to a switch refused by the lockout: the switches are
// locked until until_s (seconds since 1970, shown in UTC), whatever the
// password; "block?" still switches blocking on.
std::string lockout_answer(int64_t until_s);

// The sentence of the blocking alert that names the refused address,
// HTML-escaped (the password is not masked: a page that could read the alert
// would learn from the mask whether it guessed right).
std::string refused_address_line(std::string_view address);

// seconds (since 1970) as "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_time_text(int64_t seconds);

#endif  // MURK_GATEWAY_PAGES_H
