// The relay's status page ("show-proxy-args"): its parts built once before
// the first connection (the invocation, the configuration directives, the
// gateway protocols, the source versions), put together with the listings of
// the rule files a connection uses. Also the texts every relay page shares.
//
// "Status" here is always this show-proxy-args page of the relay, asked for
// on any host; the status host ("status-host", gateway/status.h) is another
// thing, a host of the gateway's own with its own page.
//
// Threads: the parts are written on the main thread during start-up and
// only read afterwards; show_proxy_args_page runs on connection threads.
#ifndef MURK_FILTERS_STATUS_PAGE_H
#define MURK_FILTERS_STATUS_PAGE_H

#include <string>
#include <string_view>

struct connection_state;
struct parsed_request;
struct relay_settings;

// The product logotype of the relay's own pages.
constexpr char product_logotype[] =
    "<b>Internet Q<small>UELL</small><font color=\"#ff0022\"><i><small>SPIRE"
    "</small></i></font></b>";

// The body tag of the status page, the explanation pages and the relay's
// error pages.
constexpr char page_body_tag[] =
    "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n";

// The frame the relay's pages and its filters' pages open with: head (the
// status line and header lines, ending in their empty line), then
// "<html>\n<head>\n", the title line, "</head>\n" and the body tag.
std::string page_frame(std::string_view head, std::string_view title_line,
                       std::string_view body_tag = page_body_tag);

// Where the project's documentation (its README.md) lies without a status
// host: the build setting MURK_DOC_BASE (by default the source folder the
// program was built from). The pages link to sections of the README under
// it. With a status host (relay_settings::documentation_host) the links lead
// to the status host's help pages instead: http://NAME is the documentation
// base, under which /ht/en/iqb2faq.html#show and /ht/en/iqb2man.html#WORD
// open.
extern const char documentation_base[];
// The README under documentation_base, and a link to one of its sections
// (section: the heading's anchor, such as "rule-files").
std::string documentation_link(std::string_view section);
// The documentation base the pages of relay name: "http://NAME" with a
// status host (HTML-escaped, as the pages write it), else the README under
// documentation_base.
std::string documentation_home(const relay_settings& relay);

// The parts of the relay's show-proxy-args page (not the status host's page)
// built at start; the record of the
// configuration directives belongs to the settings in force
// (relay_settings::config_options).
struct proxy_args_parts {
  std::string head;      // status line, headers, heading, invocation
  std::string gateways;  // the gateway table's row names
  std::string tail;      // source versions and the closing banner
};
extern proxy_args_parts proxy_args;

// Appends text to buffer (nothing for an empty text).
void append_text(std::string* buffer, std::string_view text);

// Builds the invocation head of the show-proxy-args page from the
// command-line words, the program's own name first. The word after "-w" (the
// web-blocking password) is shown as "********".
void build_status_head(int argc, char** argv);
// Records one configuration directive (lower case) and its value for the
// show-proxy-args page in into->config_options (the heading first when they
// are empty), its word linked to the documentation of into; called for every
// directive line, recognised or not, once the file is read.
void record_config_option(relay_settings* into, const char* word, const char* value);
// Builds the tail of the show-proxy-args page, once the browser port is bound.
void build_status_tail();

// The complete show-proxy-args page (the relay's status page, not the status
// host's): head, the options of csp's settings, gateways, the listings of the
// block, cookie, trust and forward file versions csp's request took, then the
// tail.
std::string show_proxy_args_page(const parsed_request* request, connection_state* csp);

#endif  // MURK_FILTERS_STATUS_PAGE_H
