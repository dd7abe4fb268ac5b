// The leak check ("leak-check"): http://murk/leak-check is a page whose
// script tries the two ways a browser goes around murkgate and shows what it
// found. (a) WebRTC: it asks a STUN server at a UDP port murkgate opened for
// this one check on 127.0.0.1; a datagram there came around the proxy.
// (b) Loopback bypass: it loads a probe from murkgate's own port at
// http://127.0.0.1:PORT/ with the check's token; through the proxy the
// request line is in absolute form, sent around it (straight to murkgate's
// port) it is in origin form. The result page's script reports the
// browser's navigator.userAgent (the User-Agent line itself is rewritten by
// the header rules); the status host lists the latest results.
//
// Threads: any connection thread may serve any of these; the open checks and
// the results sit behind one lock that is never held across a socket write.
#ifndef MURK_GATEWAY_LEAK_CHECK_H
#define MURK_GATEWAY_LEAK_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct browser_link;

// At most this many checks are open at once (each holds a UDP socket); a new
// one closes the oldest. A check stays open this long after its page.
constexpr size_t leak_checks_open_limit = 16;
constexpr int64_t leak_check_life_ms = 5 * 60 * 1000;
// The status host shows this many of the latest results.
constexpr size_t leak_results_kept = 20;

// True when path (decoded, without its leading "/") is the check's page or
// one of its addresses: "leak-check", "leak-check/..." or "leak-check?...".
bool is_leak_check_path(std::string_view path);

// Answers a leak-check address completely: the page (opening a check), the
// probe (a 1x1 image; absolute_form tells whether the request line named a
// host, i.e. came through the proxy) or the result (JSON, recorded with the
// browser the script names). murkway_port is murkgate's own browser port,
// where the probe is loaded from. These answers carry no gateway-header
// lines: the page has a policy of its own that allows exactly its probes.
// Each goes out whole (send_whole_answer, gateway/send.h), kept open when
// browser may be.
void leak_check_serve(std::string_view path, bool absolute_form, int murkway_port,
                      browser_link* browser);

// One finished check, as the status host lists it.
struct leak_result {
  int64_t at_s = 0;     // seconds since 1970
  std::string browser;  // navigator.userAgent as the script sent it
  bool webrtc = false;  // the browser has RTCPeerConnection
  bool stun = false;    // a STUN datagram reached murkgate's UDP port
  bool bypass = false;  // the probe came around the proxy
  bool proxied = false; // the probe came through the proxy
};
// The latest results, newest first.
std::vector<leak_result> leak_results_now();

#endif  // MURK_GATEWAY_LEAK_CHECK_H
