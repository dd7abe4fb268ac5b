// murkgate's entry point: finds the program's files, reads the command line
// and the configuration, performs the node handshake with bounded retries,
// switches web blocking on and enters the proxy server, which never returns.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/stamped_stream.h"
#include "filters/loaders.h"
#include "gateway/blocking.h"
#include "gateway/serve.h"
#include "gateway/status.h"
#include "main/check.h"
#include "main/startup.h"
#include "nodelib/handle.h"
#include "relay/config.h"
#include "relay/limits.h"
#include "relay/proxy.h"
#include "relay/reload.h"
#include "request/log.h"

namespace {

constexpr int handshake_attempts = 100;
constexpr int retry_pause_ms = 5000;
// In the program's folder.
constexpr char config_file_name[] = ".murkgaterc";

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

// What the gateway takes from the command line, which every configuration
// read starts from, and then the configuration file; a file that cannot be
// read or holds a bad line ends the program with status 1.
std::shared_ptr<const settings> read_start_settings(const command_line& options,
                                                    const std::string& path) {
  auto start = std::make_shared<settings>();
  set_gateway_page(&start->gateway, options.gateway_page_path.c_str());
  start->gateway.split_working_threads = options.split_working_threads;
  start->gateway.split_total_threads = options.split_total_threads;
  set_status_node(&start->gateway, options.node_address, options.node_port);
  if (read_config_file(path, start.get()) != 0) exit_process(1);
  return start;
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up messages must reach a console or a capture file line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A browser or node that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Before the node library or the relay starts a thread.
  limit_allocator_arenas();
  block_reload_signal();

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

  // The configuration before the node: a bad line is reported at once,
  // also when the node is down.
  const std::string config_path = options.program_dir + "/" + config_file_name;
  if (options.check_only) exit_process(check_configuration(options, config_path));
  install_settings(read_start_settings(options, config_path));
  // From here on, the handshake's lines included, with the time in front.
  if (current_settings()->relay.log_timestamps != 0) {
    if (base::stamp_standard_streams() != 0) {
      std::fprintf(stderr, "murkgate: can't put the time on the console lines\n");
    }
    log_stream = stdout;  // the relay's messages too, until a logfile opens
  }

  handshake_with_node(options);

  set_web_blocking(1);
  if (start_reload_thread(config_path) != 0) {
    log_failure("%s: can't start the reload thread: ", program_name);
  }

  std::printf("Launching murkgate...\n");
  if (options.single_thread_option) std::printf("Single thread mode...\n");
  proxy_server_main(options.browse_port);
}
