// The leak check's page, probe and result, and the checks in between: each
// page opens a check (a token and a UDP socket of its own), the probe marks
// how it arrived, and the result closes the check and is kept for the status
// host.
#include "gateway/leak_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>

#include "base/hex.h"
#include "base/unique_fd.h"
#include "gateway/send.h"

namespace {

constexpr std::string_view page_path = "leak-check";
constexpr std::string_view probe_prefix = "leak-check/probe/";
constexpr std::string_view result_prefix = "leak-check/result/";
// How long the result waits for a STUN datagram that has not come yet: a
// browser sends it as the page's script runs, long before the result is
// asked, but a browser that runs on virtual time may ask at once.
constexpr int stun_wait_ms = 1000;
// The browser text kept of a result.
constexpr size_t browser_text_limit = 300;

// Placeholder: murkgate's port. The policy line allows exactly the page's
// own script, its result address and the probe; STUN is beyond any policy.
constexpr char page_head[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html; charset=utf-8\n"
    "Cache-Control: no-store\nReferrer-Policy: same-origin\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; connect-src 'self'; img-src http://127.0.0.1:%d; "
    "frame-ancestors 'self'; form-action 'none'\n\n";

// Placeholders: the token, the STUN port, murkgate's port.
// The result is asked once the probe has loaded or failed (a slow machine
// may take longer than the wait for WebRTC's packet, and a result asked
// before the probe came would call a leaking browser clean), and not before
// WebRTC has had 1.5 s to send; a probe that never ends is given 20 s.
constexpr char page_body[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    "<title>murkgate leak check</title>\n"
    "<style>body{font-family:sans-serif;max-width:46em;margin:1em auto;padding:0 1em}"
    ".clean{background:#d8f5d0;border:2px solid #3a8a2a;padding:1em}"
    ".leaking{background:#fbd9d6;border:2px solid #b3261e;padding:1em}"
    "code{background:#eee;padding:0 .2em}</style></head>\n<body>\n"
    "<h1>Leak check</h1>\n"
    "<p>This page tries the two ways a browser goes around murkgate: WebRTC, which sends UDP "
    "packets to any address a page names, and a direct connection to this machine's own "
    "address instead of one through the proxy.</p>\n"
    "<div id=\"result\" data-verdict=\"pending\">Checking...</div>\n"
    "<script>\n"
    "(function () {\n"
    "  var token = '%s';\n"
    "  var out = document.getElementById('result');\n"
    "  var webrtc = typeof RTCPeerConnection === 'function';\n"
    "  var waited = false, settled = false, asked = false;\n"
    "  if (webrtc) {\n"
    "    try {\n"
    "      var pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:%d'}]});\n"
    "      pc.createDataChannel('leak-check');\n"
    "      pc.createOffer().then(function (o) { return pc.setLocalDescription(o); })\n"
    "        .catch(function () {});\n"
    "    } catch (e) {}\n"
    "  }\n"
    "  var probe = new Image();\n"
    "  probe.onload = probe.onerror = function () { settled = true; ask(); };\n"
    "  probe.src = 'http://127.0.0.1:%d/leak-check/probe/' + token;\n"
    "  function item(list, html) {\n"
    "    var li = document.createElement('li'); li.innerHTML = html; list.appendChild(li);\n"
    "  }\n"
    "  function show(r) {\n"
    "    var leaking = r.stun || r.bypass;\n"
    "    out.className = leaking ? 'leaking' : 'clean';\n"
    "    out.setAttribute('data-verdict', leaking ? 'leaking' : 'clean');\n"
    "    out.setAttribute('data-stun', r.stun ? 'yes' : 'no');\n"
    "    out.setAttribute('data-bypass', r.bypass ? 'yes' : 'no');\n"
    "    out.innerHTML = leaking ? '<b>This browser leaks around murkgate:</b>'\n"
    "                            : '<b>Nothing leaves this browser but murkgate.</b>';\n"
    "    var list = document.createElement('ul'); out.appendChild(list);\n"
    "    if (r.stun) item(list, 'WebRTC sent a UDP packet around murkgate, as it would to any '\n"
    "        + 'STUN server a page names: the server learns your address. Read Murkway with '\n"
    "        + '<b>murkbrowse</b>; in Firefox set <code>media.peerconnection.enabled</code> to '\n"
    "        + 'false; Chromium has no setting that stops it for sure.');\n"
    "    if (r.bypass) item(list, 'The browser went around its proxy to reach this machine '\n"
    "        + '(127.0.0.1) directly: a page can reach local services and see your browser '\n"
    "        + 'unfiltered. Read Murkway with <b>murkbrowse</b>; start Chromium with '\n"
    "        + '<code>--proxy-bypass-list=\"&lt;-loopback&gt;\"</code>; in Firefox set '\n"
    "        + '<code>network.proxy.allow_hijacking_localhost</code> to true.');\n"
    "    if (!r.stun) item(list, webrtc ? 'WebRTC: no packet came around murkgate.'\n"
    "                                   : 'WebRTC is switched off in this browser.');\n"
    "    if (!r.bypass) item(list, r.proxied ? 'Loopback addresses go through the proxy.'\n"
    "        : 'The loopback probe did not arrive at all (refused in the browser?).');\n"
    "  }\n"
    "  function ask() {\n"
    "    if (asked || !waited || !settled) return;\n"
    "    asked = true;\n"
    "    fetch('/leak-check/result/' + token + '/' + (webrtc ? 1 : 0) + '?ua='\n"
    "          + encodeURIComponent(navigator.userAgent))\n"
    "      .then(function (r) { return r.json(); }).then(show)\n"
    "      .catch(function () { out.textContent = 'The check could not get its result.'; });\n"
    "  }\n"
    "  setTimeout(function () { waited = true; ask(); }, 1500);\n"
    "  setTimeout(function () { settled = true; ask(); }, 20000);\n"
    "})();\n"
    "</script>\n</body></html>\n";

// A 1x1 transparent GIF, so that the probe loads as an image.
constexpr unsigned char probe_gif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
constexpr char probe_head[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: image/gif\nCache-Control: no-store\n"
    "Content-Length: 43\n\n";
constexpr char json_head[] =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: application/json\n"
    "Cache-Control: no-store\n\n";
constexpr char unknown_check[] =
    "HTTP/1.0 404 Not Found\nConnection: close\nContent-Type: application/json\n\n"
    "{\"error\":\"no such check: it ended or never began\"}\n";

struct open_check {
  std::string token;
  base::unique_fd udp;
  int64_t opened_ms = 0;
  bool proxied = false;
  bool bypassed = false;
};

struct leak_state {
  std::mutex mutex;  // guards both lists
  std::deque<open_check> open;
  std::deque<leak_result> results;  // newest first
};

leak_state& state() {
  static leak_state instance;
  return instance;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> new_token() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  std::string token;
  for (const unsigned char b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    token += pair;
  }
  return token;
}

// A UDP socket on 127.0.0.1 and a port the kernel picks; its port in *port.
base::unique_fd open_stun_port(int* port) {
  base::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return base::unique_fd();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Drops checks past their life and, beyond the limit, the oldest. Under the
// lock.
void prune(std::deque<open_check>* open, int64_t now) {
  while (!open->empty() && (now - open->front().opened_ms > leak_check_life_ms ||
                            open->size() >= leak_checks_open_limit)) {
    open->pop_front();
  }
}

void serve_page(int murkway_port, browser_link* browser) {
  int stun_port = 0;
  base::unique_fd udp = open_stun_port(&stun_port);
  const std::optional<std::string> token = new_token();
  if (!udp.valid() || !token) {
    send_whole_answer(
        browser,
        "HTTP/1.0 503 Service Unavailable\nConnection: close\nContent-Type: text/plain\n\n"
        "murkgate could not open a port for the leak check.\n");
    return;
  }
  {
    leak_state& s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    const int64_t now = now_ms();
    prune(&s.open, now);
    s.open.push_back(open_check{*token, std::move(udp), now});
  }
  char head[sizeof page_head + 16];
  std::snprintf(head, sizeof head, page_head, murkway_port);
  std::string body(sizeof page_body + 128, '\0');
  const int length = std::snprintf(body.data(), body.size(), page_body, token->c_str(),
                                   stun_port, murkway_port);
  body.resize(length > 0 ? static_cast<size_t>(length) : 0);
  send_whole_answer(browser, std::string(head) + body);
}

void serve_probe(std::string_view token, bool absolute_form, browser_link* browser) {
  {
    leak_state& s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    for (open_check& check : s.open) {
      if (check.token != token) continue;
      (absolute_form ? check.proxied : check.bypassed) = true;
    }
  }
  std::string answer(probe_head);
  answer.append(reinterpret_cast<const char*>(probe_gif), sizeof probe_gif);
  send_whole_answer(browser, answer);
}

// True when a datagram came to udp, waiting up to wait_ms for one.
bool datagram_came(int udp, int wait_ms) {
  pollfd wait{udp, POLLIN, 0};
  int ready;
  do {
    ready = poll(&wait, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (wait.revents & POLLIN) != 0;
}

// "TOKEN/R?ua=TEXT" after the result prefix.
void serve_result(std::string_view rest, browser_link* link) {
  const size_t slash = rest.find('/');
  const std::string_view token = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const bool webrtc = !tail.empty() && tail[0] == '1';
  const size_t ua = tail.find("?ua=");
  std::string browser(ua == std::string_view::npos ? "" : tail.substr(ua + 4));
  if (browser.size() > browser_text_limit) browser.resize(browser_text_limit);

  std::optional<open_check> check;
  {
    leak_state& s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    for (auto it = s.open.begin(); it != s.open.end(); ++it) {
      if (it->token != token) continue;
      check = std::move(*it);
      s.open.erase(it);
      break;
    }
  }
  if (!check) {
    send_whole_answer(link, unknown_check);
    return;
  }
  leak_result result;
  result.at_s = static_cast<int64_t>(std::time(nullptr));
  result.browser = browser;
  result.webrtc = webrtc;
  result.stun = datagram_came(check->udp.get(), webrtc ? stun_wait_ms : 0);
  result.bypass = check->bypassed;
  result.proxied = check->proxied;
  {
    leak_state& s = state();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.results.push_front(result);
    if (s.results.size() > leak_results_kept) s.results.pop_back();
  }
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string json = std::string("{\"stun\":") + flag(result.stun) +
                     ",\"bypass\":" + flag(result.bypass) + ",\"proxied\":" +
                     flag(result.proxied) + ",\"webrtc\":" + flag(result.webrtc) + "}\n";
  send_whole_answer(link, std::string(json_head) + json);
}

}  // namespace

bool is_leak_check_path(std::string_view path) {
  if (path.substr(0, page_path.size()) != page_path) return false;
  return path.size() == page_path.size() || path[page_path.size()] == '/' ||
         path[page_path.size()] == '?';
}

void leak_check_serve(std::string_view path, bool absolute_form, int murkway_port,
                      browser_link* browser) {
  if (path.substr(0, probe_prefix.size()) == probe_prefix) {
    serve_probe(path.substr(probe_prefix.size()), absolute_form, browser);
  } else if (path.substr(0, result_prefix.size()) == result_prefix) {
    serve_result(path.substr(result_prefix.size()), browser);
  } else {
    serve_page(murkway_port, browser);
  }
}

std::vector<leak_result> leak_results_now() {
  leak_state& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  return std::vector<leak_result>(s.results.begin(), s.results.end());
}
