// The gateway request handler: the gateway page, robots.txt, the web-blocking
// switches, and keys fetched from the node and streamed to the browser, split
// files with byte ranges (the parts are stream.h, splitfile.h, ranges.h and
// map_key.h). Runs on the connection thread of each request, which hands
// down the settings record it took as its request line arrived: a reload
// during the answer changes nothing of it.
#ifndef MURK_GATEWAY_SERVE_H
#define MURK_GATEWAY_SERVE_H

#include <string_view>

// Stores the gateway's own copy of the gateway page path in settings, the
// record start-up fills before it installs it (gateway/settings.h).
struct browser_link;
struct gateway_settings;
void set_gateway_page(gateway_settings* settings, const char* path);

// Answers one gateway request completely on browser's socket: the gateway
// page for an empty path, "", "/" or "gloamer/" (its leak-check part only
// with that directive: gateway/page_sections.h); 404 for robots.txt; the
// switches "block?PASSWORD" and "noblock?PASSWORD"; anything else is a key
// (after a leading "?key=" and from the first "&" on are dropped).
// cache_partition is the metadata cache's partition of the page that
// asked, or null for none (gateway/metadata_cache.h); path is shortened in
// place; header_text (or null) is read for a Range line; settings is the
// request's record. Returns 0, or -1 after a 404 page.
// With browser->may_keep every answer that goes out whole with its length
// says "Connection: keep-alive" instead of "Connection: close" (the pages
// through send_page, gateway/send.h; a key, a split file or its part with
// the length its head gave), and browser->kept says whether it went so.
// A body cut short, a gateway page too large to hold, and a browser that
// left before its answer, end the connection.
int gateway_serve(const char* cache_partition, char* path, const char* header_text,
                  browser_link* browser, const gateway_settings& settings);

// Writes the 404 page (through send_page) and prints "404: name" on
// standard output.
void send_not_found(browser_link* browser, const char* name, const gateway_settings& settings);
// The 404 page's bytes (without gateway-header lines).
std::string_view not_found_answer();

#endif  // MURK_GATEWAY_SERVE_H
