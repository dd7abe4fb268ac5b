// murkgate's entry point: finds the program's files, reads the command line,
// performs the node handshake with bounded retries, switches web blocking on
// and enters the proxy server, which never returns.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "filters/loaders.h"
#include "gateway/blocking.h"
#include "gateway/serve.h"
#include "gateway/status.h"
#include "main/startup.h"
#include "nodelib/handle.h"
#include "relay/limits.h"
#include "relay/proxy.h"

namespace {

constexpr int handshake_attempts = 100;
constexpr int retry_pause_ms = 5000;

void pause_ms(long ms) {
  timespec pause{};
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

// Keeps trying the node until it accepts the handshake; after the last
// failed attempt the program ends with status 1.
void handshake_with_node() {
  std::printf("murkgate: attempting secret handshake with murkway node at %s:%d ...\n",
              node_address.c_str(), node_port);
  int failures = 0;
  while (mwp::mwpStartup(node_address.c_str(), node_port, hops_to_live, 0, 0) != 0) {
    ++failures;
    if (failures >= handshake_attempts) {
      std::printf("murkgate: can't connect to murkway node after %d retries\n",
                  failures);
      std::exit(1);
    }
    std::printf("murkgate: failed to handshake node, attempt %d or %d\n", failures,
                handshake_attempts);
    pause_ms(retry_pause_ms);
  }
  std::printf("murkgate: secret handshake accepted\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up messages must reach a console or a capture file line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A browser or node that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Before the node library or the relay starts a thread.
  limit_allocator_arenas();

  find_program_dir();
  parse_arguments(argc, argv);
  read_password_environment();
  // The "-w" value is masked in argv by now: the status page shows the mask.
  build_status_head(argc, argv);
  mwp::mwpSetVerbosity(verbosity);
  // Its warnings come at once, not after the handshake; from here on no
  // printed line shows the password.
  // A password the switch cannot carry could never switch: refused here.
  const int password_taken = set_block_password(block_password);
  block_password.reset();  // the gateway keeps the one copy
  if (password_taken != 0) return 1;

  handshake_with_node();

  set_web_blocking(1);
  set_gateway_page(gateway_page_path.c_str());
  set_status_node(node_address, node_port);

  std::printf("Launching murkgate...\n");
  if (single_thread_option) std::printf("Single thread mode...\n");
  proxy_server_main(browse_port);
}
