// The gateway request handler: turns a gateway path into the gateway page, a
// web-blocking switch or a key, opens the key through the node client library
// and writes the answer's head. Bodies come from stream.h (single keys) and
// splitfile.h (split files), byte ranges from ranges.h and the map-key
// rewrite from map_key.h; the walk through metadata and redirects is the
// library's.
#include "gateway/serve.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/printable.h"
#include "base/secret.h"
#include "gateway/blocking.h"
#include "gateway/map_key.h"
#include "gateway/metadata_cache.h"
#include "gateway/node_handle.h"
#include "gateway/page_sections.h"
#include "gateway/pages.h"
#include "gateway/ranges.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "gateway/splitfile.h"
#include "gateway/status.h"
#include "gateway/stream.h"
#include "nodelib/mwp.h"

namespace {

constexpr size_t page_piece_bytes = 1024;
// A gateway page file up to this size goes out whole, so that it can carry
// its length and keep the browser's connection; a larger one streams and
// ends it.
constexpr size_t whole_page_limit_bytes = 1024 * 1024;

constexpr std::string_view gateway_page_head =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html\n\n";

constexpr std::string_view not_found_page =
    "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Page Not Found</title>\n"
    "</head><body>\n"
    "<h1>Page Not Found</h1>\n"
    "<h3>Sorry, but I was unable to find the Murkway page you requested</h3>\n"
    "</body></html>\n";

// A single key's head: the status block and its data length (metadata
// excluded), so that a body cut short cannot pass for the whole document.
constexpr char key_status_head[] = "HTTP/1.0 200 OK\nConnection: close\nContent-Length: %d\n";

// The node did not keep a deadline before anything went to the browser.
// Placeholders: the node's address, what it did not do, the seconds.
constexpr char node_timeout_page[] =
    "HTTP/1.0 504 Gateway Timeout\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Gateway Timeout</title>\n"
    "</head><body>\n"
    "<h1>Gateway Timeout</h1>\n"
    "<h3>The Murkway node at %s did not %s within %d seconds</h3>\n"
    "</body></html>\n";

// With "failure-pages": the node cannot be reached at all. Placeholder: its
// address.
constexpr char node_down_page[] =
    "HTTP/1.0 502 Bad Gateway\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Node Not Answering</title>\n"
    "</head><body>\n"
    "<h1>Node Not Answering</h1>\n"
    "<h3>The Murkway node at %s is not answering</h3>\n"
    "</body></html>\n";

// The heads of a split file's answers. Placeholders: Content-Length, then
// the first byte, last byte and size of Content-Range. The whole file goes
// out as 200 with a Content-Range without unit; a part is a standard 206, so
// resumed downloads and seeking players get the bytes they asked for and
// not a body they would take for the whole file. The 416 takes the size.
constexpr char split_whole_head[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Length: %lld\n"
    "Accept-Ranges: bytes\nContent-Range: %lld-%lld/%lld\n";
constexpr char split_part_head[] =
    "HTTP/1.0 206 Partial Content\nConnection: close\nContent-Length: %lld\n"
    "Accept-Ranges: bytes\nContent-Range: bytes %lld-%lld/%lld\n";
constexpr char split_unsatisfiable_reply[] =
    "HTTP/1.0 416 Range Not Satisfiable\nConnection: close\n"
    "Content-Length: 0\nAccept-Ranges: bytes\nContent-Range: bytes */%lld\n\n";
constexpr char content_disposition_line[] =
    "Content-Disposition: attachment; filename=\"%s\"\n";

using base::format_text;

constexpr std::string_view close_line = "\nConnection: close\n";
constexpr std::string_view keep_line = "\nConnection: keep-alive\n";

// head with its Connection line saying keep-alive when keep, else as it is.
std::string with_keep_line(std::string head, bool keep) {
  if (!keep) return head;
  const size_t at = head.find(close_line);
  if (at != std::string::npos) head.replace(at, close_line.size(), keep_line);
  return head;
}

// A name from the browser reaches the console with its control bytes shown
// as "?", so a request cannot write terminal escapes or fake lines there, and
// with the password masked: a mistyped switch is a key not found.
void console_line(const char* tag, const char* name) {
  std::printf("%s: %s\n", tag, base::printable(base::hide_secret(name)).c_str());
  std::fflush(stdout);
}

// The 404 answer for key, with its cause where the configuration shows it,
// and the console line.
void send_key_not_found(browser_link* browser, const char* key, const not_found_cause& cause,
                        const gateway_settings& settings) {
  send_page(browser, not_found_answer_for(key, cause, settings), settings);
  console_line("404", key);
}

// Why the open of handle failed, in the words of the 404 page.
not_found_cause cause_of(const mwp::NodeHandle* handle) {
  switch (handle->failure) {
    case mwp::mwpFailMissingDocument:
      return {not_found_reason::missing_document, ""};
    case mwp::mwpFailUnreachable:
      return {not_found_reason::not_fetched, "murkgate cannot reach the node"};
    case mwp::mwpFailBroken:
      return {not_found_reason::not_fetched, "the node broke off its answer"};
    case mwp::mwpFailReply:
      break;
    default:
      return {};
  }
  switch (handle->lastReply) {
    case mwp::mwpReplyDataNotFound:
      return {not_found_reason::not_in_network, ""};
    case mwp::mwpReplyRouteNotFound:
      return {not_found_reason::no_route, ""};
    case mwp::mwpReplyUriError:
      return {not_found_reason::malformed_key, handle->reason};
    default:
      return {not_found_reason::not_fetched,
              handle->reason.empty() ? "" : "the node reported " + handle->reason};
  }
}

// The key the node is asked for. The browser's query belongs to the page,
// never to a key: a "?" before the first "//" ends the key (with everything
// after it, "//" too). A query after "//" is part of a document name, which
// the library looks up with and then without it. Messages keep the address
// as asked.
std::string key_without_query(const std::string& key) {
  const size_t query = key.find('?');
  if (query == std::string::npos || query > key.find("//")) return key;
  return key.substr(0, query);
}

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The gateway page: gathered whole up to whole_page_limit_bytes and sent
// as a page; past that, what is gathered goes out and the rest streams.
int send_gateway_page(browser_link* browser, const gateway_settings& settings) {
  const std::string& gateway_page_path = settings.gateway_page_path;
  std::unique_ptr<FILE, file_closer> file(std::fopen(gateway_page_path.c_str(), "rb"));
  if (!file) {
    mwp::mwpLog(mwp::mwpLogError, "Can't find default page at '%s'",
                gateway_page_path.c_str());
    send_not_found(browser, gateway_page_path.c_str(), settings);
    return -1;
  }
  // Without its directive the check's address is a key: its frame and links
  // would ask the node for it.
  page_section_cutter cutter(settings.leak_check != 0);
  std::string page(gateway_page_head);
  std::string piece(page_piece_bytes, '\0');
  bool streaming = false;
  bool sent = true;
  for (;;) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
    if (got == 0) break;
    const std::string text = cutter.take(std::string_view(piece.data(), got));
    if (!streaming) {
      page += text;
      if (page.size() <= whole_page_limit_bytes) continue;
      streaming = true;
      if (send_answer(browser->socket, page, settings) < 0) {
        sent = false;
        break;
      }
    } else if (!text.empty() && send_piece(browser->socket, text) < 0) {
      sent = false;
      break;
    }
  }
  if (!streaming) {
    page += cutter.finish();
    // A file that failed part-way gives a page whose length is no proof of
    // its end: it goes out as ever, ending the connection.
    if (std::ferror(file.get()) != 0) {
      send_answer(browser->socket, page, settings);
    } else {
      send_page(browser, page, settings);
    }
  } else if (sent) {
    const std::string rest = cutter.finish();
    if (!rest.empty()) send_piece(browser->socket, rest);
  }
  mwp::mwpLog(mwp::mwpLogCritical, "No key - sending default gateway page");
  return 0;
}

// The header lines that follow the status block of a document: its file
// name, then its type or nothing; the empty line ends the block.
std::string document_tail(const mwp::NodeHandle* handle, bool split_file) {
  std::string tail;
  if (split_file) {
    const char* filename = mwp::mwpGetField(handle->document, "Info.Filename");
    if (filename != nullptr) tail += format_text(content_disposition_line, filename);
  }
  if (!handle->mimeType.empty()) {
    tail += "Content-Type: ";
    tail += handle->mimeType;
    tail += "\n";
  }
  tail += "\n";
  return tail;
}

// A body that ends short of what its head promised: the connection will end
// with a reset instead of an orderly close, so that the browser reports the
// download as failed instead of keeping the part as the whole.
void end_as_broken(int client_socket, const char* key, int64_t sent, int64_t promised) {
  mwp::mwpLog(mwp::mwpLogCritical, "Body of %s cut short: %lld of %lld bytes", key,
              static_cast<long long>(sent), static_cast<long long>(promised));
  reset_on_close(client_socket);
}

// The answer to a key that could not be opened, chosen by why: nothing for a
// browser that left, the 504 page for a node deadline, with "failure-pages"
// the 502 page for a node that cannot be reached, else the 404 page. Returns
// the handler's result.
int answer_open_failure(const mwp::NodeHandle* handle, browser_link* browser, const char* key,
                        const gateway_settings& settings) {
  const std::string node = mwp::mwpNodeAddress();
  const mwp::MwpDeadlines deadlines =
      handle->deadlines ? *handle->deadlines : mwp::mwpGetDeadlines();
  const char* what = nullptr;
  int deadline_ms = 0;
  switch (handle->failure) {
    case mwp::mwpFailWatched:
      mwp::mwpLog(mwp::mwpLogNormal, "The browser left while %s was opened", key);
      return 0;
    case mwp::mwpFailConnectTimeout:
      what = "accept a connection";
      deadline_ms = deadlines.connectMs;
      break;
    case mwp::mwpFailReplyTimeout:
      what = "answer";
      deadline_ms = deadlines.replyMs;
      break;
    case mwp::mwpFailIdleTimeout:
      what = "go on with its reply";
      deadline_ms = deadlines.idleMs;
      break;
    case mwp::mwpFailUnreachable:
      if (settings.failure_pages != 0) {
        mwp::mwpLog(mwp::mwpLogCritical, "502: the node at %s is not answering (key %s)",
                    node.c_str(), key);
        send_page(browser, format_text(node_down_page, node.c_str()), settings);
        return 0;
      }
      break;
    default:
      break;
  }
  if (what != nullptr) {
    mwp::mwpLog(mwp::mwpLogCritical, "504: the node at %s did not %s within %d s (key %s)",
                node.c_str(), what, deadline_ms / 1000, key);
    send_page(browser, format_text(node_timeout_page, node.c_str(), what, deadline_ms / 1000),
              settings);
    return 0;
  }
  if (settings.failure_pages != 0 && handle->failure == mwp::mwpFailReply) {
    mwp::mwpLog(mwp::mwpLogCritical, "404: the node answered %s for %s",
                handle->lastReply == mwp::mwpReplyDataNotFound    ? "DataNotFound"
                : handle->lastReply == mwp::mwpReplyRouteNotFound ? "RouteNotFound"
                                                                  : "a failure",
                key);
  }
  send_key_not_found(browser, key, cause_of(handle), settings);
  return -1;
}

// Answers a split-file key whose layout is known. Returns the body total;
// browser->kept when the answer went whole.
int64_t serve_split_file(mwp::NodeHandle* handle, const split_layout& layout,
                         const char* header_text, browser_link* browser, const char* key,
                         const gateway_settings& settings) {
  const int client_socket = browser->socket;
  const bool may_keep = browser->may_keep;
  browser->kept = false;
  const long long size = layout.size;
  const range_answer answer =
      select_byte_range(parse_byte_range(header_text), layout.size);
  if (answer.status == 416) {
    send_page(browser, format_text(split_unsatisfiable_reply, size), settings);
    return 0;
  }
  const long long first = answer.first;
  const long long last = answer.last;
  std::string head = with_keep_line(
      answer.status == 206 ? format_text(split_part_head, last - first + 1, first, last, size)
                           : format_text(split_whole_head, size, first, last, size),
      may_keep);
  head += document_tail(handle, true);
  const int64_t promised = answer.status == 206 ? last - first + 1 : size;
  if (send_answer(client_socket, head, settings) < 0) {
    end_as_broken(client_socket, key, 0, promised);
    return 0;
  }
  // To the end is asked as -1, the form the fetch takes for the whole tail.
  const int64_t range_end = answer.last >= layout.size - 1 ? -1 : answer.last;
  int64_t sent = 0;
  const split_limits limits{settings.split_working_threads, settings.split_total_threads,
                            settings.block_retries, node_deadlines_of(settings)};
  const int64_t total = splitfile_fetch(handle, limits, client_socket, answer.first, range_end,
                                        &sent, key);
  if (sent < promised) {
    end_as_broken(client_socket, key, sent, promised);
  } else {
    browser->kept = may_keep && sent == promised;
  }
  return total;
}

}  // namespace

void set_gateway_page(gateway_settings* settings, const char* path) {
  settings->gateway_page_path = path != nullptr ? path : "";
}

std::string_view not_found_answer() { return not_found_page; }

void send_not_found(browser_link* browser, const char* name, const gateway_settings& settings) {
  send_page(browser, not_found_page, settings);
  console_line("404", name);
}

int gateway_serve(const char* cache_partition, char* path, const char* header_text,
                  browser_link* browser, const gateway_settings& settings) {
  const int client_socket = browser->socket;
  const bool may_keep = browser->may_keep;
  browser->kept = false;
  char empty_path[1] = {'\0'};
  if (path == nullptr) path = empty_path;
  if (std::strncmp(path, "?key=", 5) == 0) {
    std::memmove(path, path + 5, std::strlen(path + 5) + 1);
  }
  if (char* amp = std::strchr(path, '&')) *amp = '\0';
  const std::string_view request(path);

  if (request == "robots.txt") {
    send_not_found(browser, "robots.txt", settings);
    return -1;
  }
  if (request.empty() || request == "gloamer/" || request == "/") {
    return send_gateway_page(browser, settings);
  }
  // The password is already %-decoded and ends at the first "&".
  switch (classify_switch_path(request)) {
    case switch_path::block:
      change_blocking(1, browser, path + 6, settings);
      return 0;
    case switch_path::noblock:
      change_blocking(0, browser, path + 8, settings);
      return 0;
    case switch_path::mistyped:
      refuse_mistyped_switch(browser, settings);
      return 0;
    case switch_path::none:
      break;
  }

  if (request.size() > gateway_key_limit) {
    send_key_not_found(browser, path,
                       {not_found_reason::malformed_key, "it is longer than 511 characters"},
                       settings);
    return -1;
  }
  // Node messages are lines: a decoded line feed in a key would end the
  // key's field and let the rest of the path write fields of its own. (A
  // decoded NUL never gets here: the router answers it, as it would cut the
  // key short into another one.)
  if (std::any_of(request.begin(), request.end(), base::is_control_byte)) {
    send_key_not_found(browser, path,
                       {not_found_reason::malformed_key, "it holds control characters"}, settings);
    return -1;
  }
  std::string key(request);
  if (map_key_rewrite(key) != 0) {
    send_key_not_found(browser, key.c_str(),
                       {not_found_reason::malformed_key, "its site path is too long"}, settings);
    return -1;
  }

  // The key is closed and the handle destroyed on every way out.
  const mwp::MwpHandle owner = new_gateway_handle();
  mwp::NodeHandle* handle = owner.get();
  // A browser that leaves while the node is waited for ends the wait.
  handle->watchSocket = client_socket;
  handle->watchEvents = POLLRDHUP;
  // The request's deadlines, whatever a reload hands the library meanwhile.
  handle->deadlines = node_deadlines_of(settings);
  handle->missingDocumentFails = settings.missing_documents != 0;
  handle->editionFallback = settings.edition_fallback;
  handle->metadataCache = metadata_cache_use(settings, cache_partition);
  const int opened =
      mwp::mwpOpenKey(handle, key_without_query(key).c_str(), mwp::mwpModeRead);
  note_node_answer(handle->lastReply != mwp::mwpReplyNone);
  if (opened != 0) {
    return answer_open_failure(handle, browser, key.c_str(), settings);
  }
  // A browser that stops taking the answer would hold this thread, the node
  // connection and any block fetches for good: each send waits at most the
  // node idle deadline, after which the body ends as a broken one.
  limit_send_wait(client_socket, settings.node_idle_timeout_s);

  const bool split_file =
      handle->document != nullptr && handle->document->kind == mwp::mwpDocSplitFile;
  int64_t total = 0;
  if (split_file) {
    // The status line waits for the layout: a manifest that cannot be
    // served gets the 404 page before any header.
    const std::optional<split_layout> layout = read_split_layout(handle->document);
    if (!layout) {
      send_key_not_found(browser, key.c_str(),
                         {not_found_reason::not_fetched, "its split-file manifest is unusable"},
                         settings);
      if (browser->kept) clear_send_wait(client_socket);
      return -1;
    }
    console_line("200", key.c_str());
    total = serve_split_file(handle, *layout, header_text, browser, key.c_str(), settings);
  } else {
    console_line("200", key.c_str());
    std::string head = with_keep_line(format_text(key_status_head, handle->dataLength), may_keep);
    head += document_tail(handle, false);
    total = stream_key(handle, client_socket, with_gateway_headers(head, settings));
    if (total < handle->dataLength) {
      end_as_broken(client_socket, key.c_str(), total, handle->dataLength);
    }
    browser->kept = may_keep && total == handle->dataLength;
  }
  if (browser->kept) {
    // The node's end of the key is closed with the handle; the browser's
    // connection goes back to the relay as it was before this answer.
    clear_send_wait(client_socket);
  }
  mwp::mwpLog(mwp::mwpLogNormal, "Total %lld bytes from %s",
              static_cast<long long>(total), key.c_str());
  return 0;
}
