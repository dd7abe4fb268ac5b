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
#include "relay/config.h"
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
void handshake_with_node(const command_line& options) {
  std::printf("murkgate: attempting secret handshake with murkway node at %s:%d ...\n",
              options.node_address.c_str(), options.node_port);
  int failures = 0;
  while (mwp::mwpStartup(options.node_address.c_str(), options.node_port,
                         options.hops_to_live, 0, 0) != 0) {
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

  command_line options;
  find_program_dir(&options);
  parse_arguments(argc, argv, &options);
  read_password_environment(&options);
  // The "-w" value is masked in argv by now: the status page shows the mask.
  build_status_head(argc, argv);
  mwp::mwpSetVerbosity(options.verbosity);
  // Its warnings come at once, not after the handshake; from here on no
  // printed line shows the password.
  // A password the switch cannot carry could never switch: refused here.
  const int password_taken = set_block_password(options.block_password);
  options.block_password.reset();  // the gateway keeps the one copy
  if (password_taken != 0) return 1;

  handshake_with_node(options);

  set_web_blocking(1);
  // What the gateway takes from the command line; every configuration
  // read later starts from it.
  auto start = std::make_shared<settings>();
  set_gateway_page(&start->gateway, options.gateway_page_path.c_str());
  start->gateway.split_working_threads = options.split_working_threads;
  start->gateway.split_total_threads = options.split_total_threads;
  set_status_node(&start->gateway, options.node_address, options.node_port);
  install_settings(std::move(start));

  std::printf("Launching murkgate...\n");
  if (options.single_thread_option) std::printf("Single thread mode...\n");
  proxy_server_main(options.browse_port);
}
