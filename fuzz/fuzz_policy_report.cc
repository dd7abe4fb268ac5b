// Plays a browser that posts arbitrary policy reports to the status host's
// report address: header lines, a blank line, then the body. The answer is
// 204 or the 404 page with a whole header block; every refused load names a
// host; the status page that lists them holds no markup of the report's
// making; and any address's port lies in 0..65535.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "gateway/route.h"
#include "gateway/send.h"
#include "gateway/settings.h"
#include "gateway/status.h"

namespace {

std::string answer_of(const std::string& header_text, std::string_view body) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  // Whatever the body lacks of its Content-Length never comes.
  shutdown(pair[1], SHUT_WR);
  browser_request request;
  request.method = "POST";
  request.body_start = body;
  char path[] = "csp-report";
  browser_link browser{pair[0]};
  fuzz::require(status_host_serve(path, header_text.c_str(), &request, &browser,
                                  *current_gateway_settings()) == 1);
  close(pair[0]);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pair[1], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  close(pair[1]);
  return answer;
}

void require_port(std::string_view url) {
  if (const auto found = host_of_url(url)) {
    fuzz::require(!found->host.empty() && found->port >= 0 && found->port <= 65535);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logs();
  static const bool installed = [] {
    auto record = std::make_shared<gateway_settings>();
    record->status_host = "murk-status";
    install_gateway_settings(std::move(record));
    return true;
  }();
  (void)installed;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t blank = input.find("\n\n");
  const std::string_view head = blank == std::string_view::npos ? "" : input.substr(0, blank + 1);
  const std::string_view body = blank == std::string_view::npos ? input : input.substr(blank + 2);
  // The input's own lines come first: where they name the type or length,
  // theirs count.
  std::string header_text;
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find('\n', at);
    header_text += std::string(head.substr(at, end - at)) + "\r\n";
    at = end + 1;
  }
  header_text += "Content-Type: application/csp-report\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n";

  const std::string answer = answer_of(header_text, body);
  fuzz::require(answer.starts_with("HTTP/1.0 204 ") || answer.starts_with("HTTP/1.0 404 "));
  fuzz::require(answer.find("\n\n") != std::string::npos);

  const std::vector<refused_load> loads = parse_policy_report(body, *current_gateway_settings());
  for (const refused_load& load : loads) fuzz::require(!load.host.empty());
  require_port(body.substr(0, body.find('\n')));
  // A report that named no load left the page as the last one was.
  if (loads.empty()) return 0;
  fuzz::require_own_markup(
      status_page(*current_gateway_settings()),
      {"<!DOCTYPE html>", "<html>", "</html>", "<head>", "</head>", "<meta charset=\"utf-8\">",
       "<title>", "</title>", "<body>", "</body>", "<h1>", "</h1>", "<h2>", "</h2>", "<p>",
       "</p>", "<b>", "</b>", "</a>", "<table border=\"1\">", "</table>", "<tr>", "</tr>", "<th>",
       "</th>", "<td>", "</td>", "<a href=\"/help\">", "</a>"});
  return 0;
}
