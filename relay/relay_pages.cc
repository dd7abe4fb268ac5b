// The relay's pages, all in the frame the filters' pages share. They name
// what the browser asked for, HTML-escaped: as markup it could carry a
// script into the page of whatever site the request named.
#include "relay/relay_pages.h"

#include <optional>

#include "filters/status_page.h"
#include "gateway/send.h"
#include "relay/conn.h"
#include "request/encode.h"
#include "request/log.h"
#include "request/parsers.h"

namespace {

std::string html_escaped(std::string_view text) {
  return encode_text(html_encode_table, text);
}

std::string page_head(std::string_view status, std::string_view title) {
  std::string page =
      page_frame(std::string(status) + "\nContent-Type: text/html\n\n",
                 "<title>Internet Quellspire: " + std::string(title) + "</title>\n");
  page += "<h1><center><strong>";
  page += product_logotype;
  page += "</strong></center></h1>";
  return page;
}

// Sends page whole, framed to keep the connection when may_keep and the
// framing can vouch for it (a carriage return in its head, say, it cannot:
// the page then goes out as it is, and the connection ends with it); the
// log gets a second copy of what went when log_copy and debug bit 16.
bool send_kept_or_as_is(int socket, std::string_view page, bool may_keep, bool log_copy) {
  const std::optional<std::string> framed =
      may_keep ? kept_answer(page) : std::optional<std::string>();
  const std::string_view out = framed ? std::string_view(*framed) : page;
  const bool whole = send_text(socket, out);
  if (log_copy && debug_on(debug_socket_copy)) log_write(out);
  return framed.has_value() && whole;
}


}  // namespace

std::string no_such_domain_page(const std::string& host) {
  std::string page = page_head("HTTP/1.0 404 Non-existent domain", "Non-existent domain");
  page += "No such domain: ";
  page += html_escaped(host);
  page += "\n</body>\n</html>\n";
  return page;
}

std::string connect_failed_page(const std::string& host_port, const std::string& why) {
  std::string page = page_head("HTTP/1.0 503 Connect failed", "Connect failed");
  page += "TCP connection to '";
  page += html_escaped(host_port);
  page += "' failed: ";
  page += html_escaped(why);
  page += ".\n<br></body>\n</html>\n";
  return page;
}

std::string server_timeout_page(const std::string& host_port, int seconds) {
  std::string page = page_head("HTTP/1.0 504 Gateway Timeout", "Server timed out");
  page += "The server '";
  page += html_escaped(host_port);
  page += "' sent nothing for ";
  page += std::to_string(seconds);
  page += " seconds.\n<br></body>\n</html>\n";
  return page;
}

std::string busy_page(int cap) {
  std::string page = page_head("HTTP/1.0 503 Too many connections", "Too many connections");
  page += "murkgate is serving ";
  page += std::to_string(cap);
  page += " connections, as many as it can. Please try again in a moment.\n"
          "<br></body>\n</html>\n";
  return page;
}

bool send_text(int socket, std::string_view text) {
  return write_socket(socket, text.data(), static_cast<int>(text.size())) ==
         static_cast<int>(text.size());
}

bool send_whole_page(int socket, std::string_view page, bool may_keep) {
  return send_kept_or_as_is(socket, page, may_keep, false);
}

bool send_page(connection_state* csp, std::string_view page, bool may_keep) {
  return send_kept_or_as_is(csp->client_socket.get(), page, may_keep, true);
}
