// The status page's parts and their assembly for one connection.
#include "filters/status_page.h"

#include <cstring>

#include "filters/forward.h"
#include "filters/loaders.h"
#include "request/encode.h"
#include "request/gateways.h"
#include "request/settings.h"
#include "request/ssplit.h"

// Puts the relay's show-proxy-args page together from text prepared ahead and text that depends on
// the connection. build_status_head and build_status_tail append to the process-wide proxy_args,
// so running either twice would repeat its text in the page. record_config_option instead writes
// into the settings record it is given, which lets the directives and their links differ from one
// set of settings to the next. show_proxy_args_page copies the head, points its documentation link
// at the status host if the connection's settings name one, and appends the rest to that copy.
const char documentation_base[] = MURK_DOC_BASE;

proxy_args_parts proxy_args;

namespace {

// The password given with -w would otherwise be shown to any page that asks
// for the status page.
constexpr char masked_password[] = "********";

// The README's sections the pages name.
constexpr char status_section[] = "murkgates-pages";
constexpr char configuration_section[] = "configuration-murkgaterc";
// Under a status host's documentation base: the page on the status page and
// the manual of the directives, each word its anchor.
constexpr char faq_path[] = "/ht/en/iqb2faq.html#show";
// Ends in "#", so record_config_option can append the escaped directive straight after it.
constexpr char manual_path[] = "/ht/en/iqb2man.html#";

// One line per source module, in the order the status page has always
// listed them; each names the file that now holds that module.
constexpr const char* source_versions[] = {
    "proxy     relay/proxy.cc, relay/relay_connection.cc, relay/config.cc  murkgate",
    "parsers   request/parsers.cc, relay/header_rules.cc  murkgate",
    "filters   filters/filters.cc  murkgate",
    "loaders   filters/loaders.cc, filters/status_page.cc  murkgate",
    "conn      relay/conn.cc  murkgate",
    "bind      relay/bind.cc  murkgate",
    "encode    request/encode.cc  murkgate",
    "socks4    relay/socks4.cc  murkgate",
    "ssplit    request/ssplit.cc  murkgate",
    "acl       filters/acl.cc  murkgate",
    "gnu_regex (none: the rule files need no regular expressions)",
    "win32     relay/platform.cc  murkgate",
};

// Closes the body and html elements that build_status_head opens, so it has to come last on the
// page.
constexpr char closing_banner[] =
    "<p><small>Internet Quellspire (IQ/2.0.2), the filtering relay of murkgate. "
    "It is free software, distributed under the terms of the licence that comes "
    "with murkgate's sources, and comes with ABSOLUTELY NO WARRANTY.</small></p>\n"
    "</body></html>\n";

}  // namespace

std::string documentation_home(const relay_settings& relay) {
  // The name is the configuration's text: escaped, it cannot end the
  // attribute it stands in.
  if (relay.documentation_host) {
    return "http://" + encode_text(html_encode_table, *relay.documentation_host);
  }
  return documentation_link("");
}

std::string documentation_link(std::string_view section) {
  std::string link = documentation_base;
  link += "/README.md";
  if (!section.empty()) {
    link += '#';
    link += section;
  }
  return link;
}

void append_text(std::string* buffer, std::string_view text) { buffer->append(text); }

// Copies its three texts unchanged: nothing is escaped here, and title_line has to bring its own
// line end.
std::string page_frame(std::string_view head, std::string_view title_line,
                       std::string_view body_tag) {
  std::string page(head);
  page += "<html>\n<head>\n";
  page += title_line;
  page += "</head>\n";
  page += body_tag;
  return page;
}

void build_status_head(int argc, char** argv) {
  std::string& head = proxy_args.head;
  append_text(&head,
              "HTTP/1.0 200 OK\n"
              "Server: IQ/2.0.2\n"
              "Content-type: text/html\n"
              "\n"
              "<html><head><title>Internet Quellspire Proxy Status</title></head>\n");
  append_text(&head, page_body_tag);
  append_text(&head, "<center>\n<h1>");
  append_text(&head, product_logotype);
  append_text(&head, "\n<a href=\"");
  // This link stands before the echoed invocation. show_proxy_args_page replaces the first match,
  // so an argument that happens to hold the same text stays as it was given.
  append_text(&head, documentation_link(status_section));
  append_text(&head, "\">Proxy Status</a>\n</h1></center>\n");
  append_text(&head, "<h2>You are using the ");
  append_text(&head, product_logotype);
  append_text(&head, "<sup><small><small>TM</small></small></sup></h2>\n");
  append_text(&head, "Version: IQ/2.0.2\n<p>\n");

  append_text(&head, "<h2>The program was invoked as follows</h2>\n");
  for (int i = 0; i < argc; ++i) {
    // The test i > 0 keeps argv[i - 1] inside the array for the program's own name. The words
    // "murkgate -w abc" come out as "murkgate -w ********".
    const bool password = i > 0 && std::strcmp(argv[i - 1], "-w") == 0;
    append_text(&head, password ? masked_password
                                : encode_text(html_encode_table, argv[i]));
    append_text(&head, " ");
  }
  append_text(&head, "<br>\n");

  std::string& gateways = proxy_args.gateways;
  append_text(&gateways, "<h2>It supports the following gateway protocols:</h2>\n");
  // The table ends at the row whose name is null, so a new gateway needs no count changed here.
  for (const gateway_entry* row = gateway_table; row->name != nullptr; ++row) {
    append_text(&gateways, row->name);
    append_text(&gateways, " ");
  }
  append_text(&gateways, "<br>\n");
}

void record_config_option(relay_settings* into, const char* word, const char* value) {
  std::string* options = &into->config_options;
  if (options->empty()) {
    append_text(options,
                "<br>\nand the following options were set in the configuration "
                "file<br><br>\n");
  }
  std::string line;
  if (word != nullptr && word[0] != '\0') {
    const std::string encoded = encode_text(html_encode_table, word);
    line += "<a href=\"";
    if (into->documentation_host) {
      line += documentation_home(*into) + manual_path + encoded;
    } else {
      line += documentation_link(configuration_section);
    }
    line += "\">";
    line += encoded;
    line += "</a> ";
  }
  if (value != nullptr && value[0] != '\0') {
    const std::string encoded = encode_text(html_encode_table, value);
    if (strncmp_nocase(encoded.c_str(), "http://", 7) == 0) {
      line += "<a href=\"" + encoded + "\">" + encoded + "</a>";
    } else {
      line += encoded;
    }
  }
  line += "<br>\n";
  append_text(options, line);
}

void build_status_tail() {
  std::string& tail = proxy_args.tail;
  append_text(&tail, "<h2>Source versions:</h2>\n<pre>");
  for (const char* line : source_versions) {
    append_text(&tail, line);
    append_text(&tail, "\n");
  }
  append_text(&tail, "</pre>");
  append_text(&tail, closing_banner);
}

std::string show_proxy_args_page(const parsed_request*, connection_state* csp) {
  // Holding the shared pointer keeps this one settings record alive until the page is done, so the
  // link and the options come from the same record.
  const std::shared_ptr<const relay_settings> relay = relay_settings_for(csp);
  // A copy, because proxy_args is shared by the connection threads and the link below is changed
  // for this page alone.
  std::string page = proxy_args.head;
  // The head is built before the configuration names a status host.
  if (relay->documentation_host) {
    // Must be the same call that build_status_head made: if the two texts differ, find fails and
    // the page keeps its README link.
    const std::string readme_link = documentation_link(status_section);
    const size_t at = page.find(readme_link);
    if (at != std::string::npos) {
      page.replace(at, readme_link.size(), documentation_home(*relay) + faq_path);
    }
  }
  // The options' heading begins with "and the following options", which carries on from the
  // invocation that ends the head, so they come before the gateways.
  append_text(&page, relay->config_options);
  append_text(&page, proxy_args.gateways);
  const rule_files& files = rule_files_of(csp);
  // A null pointer means the connection has no such rule file, and an empty optional means the
  // file has no listing. Either way the page skips it.
  for (const std::optional<std::string>* listing :
       {files.block_file ? &files.block_file->listing : nullptr,
        files.cookie_file ? &files.cookie_file->listing : nullptr,
        files.trust_file ? &files.trust_file->listing : nullptr,
        files.forward_file ? &files.forward_file->listing : nullptr}) {
    if (listing != nullptr && *listing) append_text(&page, **listing);
  }
  append_text(&page, proxy_args.tail);
  return page;
}
