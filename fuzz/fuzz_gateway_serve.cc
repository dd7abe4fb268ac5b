// Plays a node that answers every ClientGet with a key made of the input,
// while the gateway serves a browser's request for it. The input is the
// gateway path, a line feed, the browser's header lines, two NUL bytes, the
// key's metadata, two NUL bytes, then its data. Redirects and split files
// lead back to the same node. The gateway must answer, every node
// connection it opened must be closed once it is done (block threads
// included), and a single key's body must be as long as its Content-Length.
// Header lines that hold "keep-alive" put the request on a connection that
// may stay: an answer that then keeps it must say so and be exactly as long
// as its Content-Length, ranges included.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/support.h"
#include "gateway/send.h"
#include "gateway/serve.h"
#include "gateway/settings.h"
#include "gateway/splitfile.h"
#include "nodelib/internal.h"
#include "nodelib/mwp.h"
#include "tests/support/net.h"
#include "tests/support/node_peer.h"

namespace {

// The kit's node peer: every ClientGet gets the key set for the input. It
// records nothing, so serving millions of inputs grows nothing, and holds
// each connection until the gateway closes it, so its active count says
// when the gateway is done with the node.
murk_test::NodePeer* start_node() {
  murk_test::NodePeer::Options options;
  options.name = "fuzz";
  options.record = false;
  options.hold_until_closed = true;
  return new murk_test::NodePeer(options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static murk_test::NodePeer* node = [] {
    std::signal(SIGPIPE, SIG_IGN);
    murk_test::NodePeer* n = start_node();
    mwp::mwpSetVerbosity(-1);
    if (mwp::mwpStartup("127.0.0.1", n->port(), -1, 0, 0) != 0) __builtin_trap();
    // The gateway's handles take their deadlines from its settings.
    auto record = std::make_shared<gateway_settings>();
    record->node_connect_timeout_s = 2;
    record->node_reply_timeout_s = 2;
    record->node_idle_timeout_s = 2;
    install_gateway_settings(std::move(record));
    return n;
  }();
  fuzz::quiet_logs();

  const std::string_view input(reinterpret_cast<const char*>(data), std::min<size_t>(size, 60000));
  const std::string_view nul2("\0\0", 2);
  const size_t first = input.find(nul2);
  const std::string_view request = input.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? "" : input.substr(first + 2);
  const size_t second = rest.find(nul2);
  const std::string_view metadata = rest.substr(0, second);
  const std::string_view body = second == std::string_view::npos ? "" : rest.substr(second + 2);
  std::string path(request.substr(0, request.find('\n')));
  path = path.substr(0, path.find('\0'));
  std::string headers;
  if (request.find('\n') != std::string_view::npos) {
    headers = std::string(request.substr(request.find('\n') + 1));
    headers = headers.substr(0, headers.find('\0'));
  }

  node->set_default({.metadata = std::string(metadata), .data = std::string(body)});

  const int connections_before = mwp::_mwpOpenConnections.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  browser_link browser;
  browser.may_keep = headers.find("keep-alive") != std::string::npos;
  const std::string answer = murk_test::answer_of([&](int fd) {
    browser.socket = fd;
    gateway_serve("murk", path.data(), headers.empty() ? nullptr : headers.c_str(), &browser,
                  *current_gateway_settings());
    // Block threads may still be ending; they close their node connections.
    while (split_waiting_now() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  });
  while (mwp::_mwpOpenConnections.load() != connections_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fuzz::require(mwp::_mwpOpenConnections.load() == connections_before);
  // The node's threads are done with this input's connections too, so the
  // fuzzer's leak check sees none of their memory.
  while (node->active() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fuzz::require(answer.starts_with("HTTP/1.0 "));
  const size_t head_end = answer.find("\n\n");
  fuzz::require(head_end != std::string::npos);
  const std::string_view head = std::string_view(answer).substr(0, head_end + 1);
  const size_t length_at = head.find("\nContent-Length: ");
  if (browser.kept) {
    fuzz::require(browser.may_keep && head.find("\nConnection: keep-alive\n") != std::string::npos &&
                  head.find("\nConnection: close\n") == std::string::npos &&
                  length_at != std::string_view::npos);
  }
  if (length_at != std::string_view::npos &&
      (browser.kept || (head.find("Content-Range") == std::string_view::npos &&
                        head.find("Accept-Ranges") == std::string_view::npos))) {
    const std::string_view length_text = head.substr(length_at + 17);
    const uint64_t length = std::strtoull(std::string(length_text).c_str(), nullptr, 10);
    fuzz::require(answer.size() - (head_end + 2) == length);
  }
  return 0;
}
