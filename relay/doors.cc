// Opening the relay door and the unix socket beside the Murkway port.
#include "relay/doors.h"

#include <cerrno>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/runtime_dir.h"
#include "gateway/blocking.h"
#include "request/log.h"
#include "request/settings.h"

std::vector<listener> open_doors(const relay_settings& settings, int murkway_socket,
                                 const char* bind_host, int murkway_port) {
  const int relay_port = settings.relay_port;
  const std::optional<std::string>& listen_socket_path = settings.listen_socket_path;
  std::vector<listener> doors = {{murkway_socket, browser_door::murkway_port}};
  const char* shown_host = bind_host != nullptr ? bind_host : "INADDR_ANY";
  if (relay_port > 0) {
    const int relay = bind_port(bind_host, relay_port);
    if (relay < 0) {
      log_failure("%s: can't bind relay-port %s:%d: ", program_name, shown_host, relay_port);
      return {};
    }
    doors.push_back({relay, browser_door::relay_port});
    base::log_at(base::log_level_normal, "Relay door (the web only) on %s:%d", shown_host,
                 relay_port);
  }
  if (listen_socket_path) {
    const std::optional<std::string> path = base::expand_runtime_path(*listen_socket_path, true);
    if (!path) {
      log_failure("%s: can't make a private folder for listen-socket %s: ", program_name,
                  listen_socket_path->c_str());
      return {};
    }
    const int local = bind_unix_socket(*path);
    if (local < 0) {
      log_failure("%s: can't listen on socket '%s': ", program_name, path->c_str());
      return {};
    }
    doors.push_back({local, browser_door::unix_socket});
    base::log_at(base::log_level_critical, "Murkway only, for murkbrowse: unix socket %s",
                 path->c_str());
  }
  set_door_ports(murkway_port, relay_port);
  return doors;
}
