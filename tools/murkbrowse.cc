// murkbrowse: a Murkway browser that cannot reach anything but murkgate. It
// starts Firefox or Chromium in a network namespace of its own (inside an
// unprivileged user namespace that maps the user's own uid), where the only
// thing reachable is a forwarder on 127.0.0.1:8888 that murkbrowse runs
// into murkgate's unix socket: no WebRTC packet, direct loopback connection
// or DNS query of the browser can go anywhere else. murkgate answers what
// comes through that socket from the gateway only, never from the web.
//
// The browser gets a profile of its own with the proxy set and its leaks
// switched off where it allows; the confinement holds whatever the profile
// says. murkgate's side is the "listen-socket" directive.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime_dir.h"
#include "base/unique_fd.h"

namespace {

// The browser's proxy inside the namespace, where nothing else listens.
constexpr int confined_proxy_port = 8888;
constexpr char default_url[] = "http://murk/";
// One piece of a forwarded stream.
constexpr size_t forward_piece_bytes = 16 * 1024;

constexpr char usage_text[] =
    "usage: murkbrowse [--firefox|--chromium] [--fresh] [--unconfined] [--headless]\n"
    "                  [--socket PATH] [URL] [-- BROWSER-ARGS...]\n"
    "       murkbrowse [--unconfined] [--socket PATH] --command PROGRAM [ARGS...]\n"
    "Starts a browser for Murkway that can reach nothing but murkgate: in a network\n"
    "namespace of its own whose only way out is murkgate's unix socket.\n"
    "  --firefox, --chromium  the browser (default: Firefox when installed, else\n"
    "                         Chromium)\n"
    "  --fresh                a throwaway profile instead of the one kept in\n"
    "                         $XDG_DATA_HOME/murkbrowse (~/.local/share/murkbrowse)\n"
    "  --unconfined           no namespace: the profile alone (the leak check at\n"
    "                         http://murk/leak-check shows what that leaves open)\n"
    "  --headless             run the browser without a window\n"
    "  --socket PATH          murkgate's socket (default $XDG_RUNTIME_DIR/murkgate.sock,\n"
    "                         or /tmp/murkgate-UID/murkgate.sock without that variable)\n"
    "  --command PROGRAM ...  run PROGRAM with its arguments instead of a browser,\n"
    "                         in the same confinement, with the proxy at\n"
    "                         127.0.0.1:8888 (for tests and other tools)\n"
    "  URL                    the address to open (default http://murk/)\n";

enum class browser_kind { any, firefox, chromium };

struct options {
  browser_kind kind = browser_kind::any;
  bool fresh = false;
  bool unconfined = false;
  bool headless = false;
  std::optional<std::string> socket_path;
  std::string url = default_url;
  std::vector<std::string> browser_args;  // after "--"
  std::vector<std::string> command;       // --command and what follows
};

[[noreturn]] void usage(int status) {
  std::fputs(usage_text, status == 0 ? stdout : stderr);
  std::exit(status);
}

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "murkbrowse: %s\n", why.c_str());
  std::exit(1);
}

std::string error_text(int err) {
  char buffer[256];
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text;
}

options parse_options(int argc, char** argv) {
  options parsed;
  bool url_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--firefox") {
      parsed.kind = browser_kind::firefox;
    } else if (word == "--chromium") {
      parsed.kind = browser_kind::chromium;
    } else if (word == "--fresh") {
      parsed.fresh = true;
    } else if (word == "--unconfined") {
      parsed.unconfined = true;
    } else if (word == "--headless") {
      parsed.headless = true;
    } else if (word == "--socket") {
      if (i + 1 >= argc) usage(2);
      parsed.socket_path = argv[++i];
    } else if (word == "--command") {
      if (i + 1 >= argc) usage(2);
      parsed.command.assign(argv + i + 1, argv + argc);
      break;
    } else if (word == "--") {
      parsed.browser_args.assign(argv + i + 1, argv + argc);
      break;
    } else if (word == "-h" || word == "--help") {
      usage(0);
    } else if (!word.empty() && word[0] == '-') {
      std::fprintf(stderr, "murkbrowse: unknown option %s\n", argv[i]);
      usage(2);
    } else if (!url_given) {
      parsed.url = argv[i];
      url_given = true;
    } else {
      usage(2);
    }
  }
  return parsed;
}

bool is_program(const char* path) { return access(path, X_OK) == 0; }

// The browser's program: the one asked for, or Firefox before Chromium.
std::optional<std::pair<browser_kind, std::string>> find_browser(browser_kind wanted) {
  const char* firefox[] = {"/usr/lib/firefox-esr/firefox-esr", "/usr/bin/firefox-esr",
                           "/usr/bin/firefox"};
  const char* chromium[] = {"/usr/lib/chromium/chromium", "/usr/bin/chromium",
                            "/usr/bin/chromium-browser"};
  if (wanted != browser_kind::chromium) {
    for (const char* path : firefox) {
      if (is_program(path)) return std::make_pair(browser_kind::firefox, std::string(path));
    }
  }
  if (wanted != browser_kind::firefox) {
    for (const char* path : chromium) {
      if (is_program(path)) return std::make_pair(browser_kind::chromium, std::string(path));
    }
  }
  return std::nullopt;
}

bool write_text(const std::string& path, std::string_view text) {
  const base::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Makes path and its missing parents (mode 0700).
bool make_folders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// A unix socket connected to path, or an invalid owner with errno.
base::unique_fd connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return base::unique_fd();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::unique_fd();
  }
  return fd;
}

// Enters a user namespace that maps the user's own uid and gid (never 0 for
// anyone else), and a network namespace whose loopback is brought up: from
// then on this process and what it starts reach no network but that
// loopback. Returns "" or why it could not be done. Must run before any
// thread is started (the kernel refuses a user namespace to a threaded
// process).
std::string enter_own_network() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    const int err = errno;
    return "cannot make a network namespace of its own (unshare: " + error_text(err) +
           "); unprivileged user namespaces may be switched off (sysctl "
           "user.max_user_namespaces, kernel.unprivileged_userns_clone, or an AppArmor "
           "restriction)";
  }
  // Without "deny" the kernel refuses the gid map to an unprivileged user.
  if (!write_text("/proc/self/setgroups", "deny") && errno != ENOENT) {
    return "cannot write /proc/self/setgroups: " + error_text(errno);
  }
  if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) {
    return "cannot map the user id in the new namespace: " + error_text(errno);
  }
  if (!write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return "cannot map the group id in the new namespace: " + error_text(errno);
  }
  const base::unique_fd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.valid()) return "cannot open a socket in the new namespace: " + error_text(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    return "cannot find the new namespace's loopback: " + error_text(errno);
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
    return "cannot bring up the new namespace's loopback: " + error_text(errno);
  }
  return "";
}

// A listening socket on 127.0.0.1:port (0: any free port); the port taken
// comes back in *bound.
base::unique_fd listen_on_loopback(int port, int* bound) {
  base::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return base::unique_fd();
  }
  socklen_t length = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Copies what is readable on from to to; false when from ended or either
// failed. A short send is finished before the next read.
bool pass_on(int from, int to, std::vector<char>* piece) {
  const ssize_t got = recv(from, piece->data(), piece->size(), 0);
  if (got <= 0) return false;
  for (ssize_t sent = 0; sent < got;) {
    const ssize_t n = send(to, piece->data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// One browser connection to murkgate's socket, both ways, until either
// side closes; then the other direction is told so and drained.
void forward(base::unique_fd browser, std::string socket_path) {
  base::unique_fd gate = connect_unix(socket_path);
  if (!gate.valid()) return;  // the browser sees its connection closed
  std::vector<char> piece(forward_piece_bytes);
  bool browser_open = true;
  bool gate_open = true;
  while (gate_open) {
    pollfd waits[2] = {{browser.get(), static_cast<short>(browser_open ? POLLIN : 0), 0},
                       {gate.get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (browser_open && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !pass_on(browser.get(), gate.get(), &piece)) {
      browser_open = false;
      shutdown(gate.get(), SHUT_WR);
    }
    if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !pass_on(gate.get(), browser.get(), &piece)) {
      gate_open = false;
    }
  }
}

// Accepts browser connections for ever, each forwarded on a thread of its
// own.
void forward_all(int listen_fd, const std::string& socket_path) {
  for (;;) {
    const int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(100 * 1000);
        continue;
      }
      return;
    }
    std::thread(forward, base::unique_fd(client), socket_path).detach();
  }
}

std::string data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.local/share";
}

// Firefox's settings, written as the profile's user.js at every start, so
// that they hold whatever was changed in the browser.
std::string firefox_settings(int proxy_port, const std::string& url) {
  const std::string port = std::to_string(proxy_port);
  std::string prefs;
  auto pref = [&prefs](const char* name, const std::string& value) {
    prefs += "user_pref(\"";
    prefs += name;
    prefs += "\", " + value + ");\n";
  };
  auto text = [](const std::string& value) { return "\"" + value + "\""; };
  // Every request through the proxy, loopback addresses too, none around it.
  pref("network.proxy.type", "1");
  pref("network.proxy.http", text("127.0.0.1"));
  pref("network.proxy.http_port", port);
  pref("network.proxy.ssl", text("127.0.0.1"));
  pref("network.proxy.ssl_port", port);
  pref("network.proxy.share_proxy_settings", "true");
  pref("network.proxy.no_proxies_on", text(""));
  pref("network.proxy.allow_hijacking_localhost", "true");
  pref("network.proxy.socks_remote_dns", "true");
  pref("network.trr.mode", "5");
  // WebRTC sends UDP around any proxy.
  pref("media.peerconnection.enabled", "false");
  pref("media.peerconnection.ice.default_address_only", "true");
  pref("media.peerconnection.ice.no_host", "true");
  pref("media.peerconnection.ice.proxy_only", "true");
  // Nothing fetched or resolved ahead of the reader.
  pref("network.prefetch-next", "false");
  pref("network.dns.disablePrefetch", "true");
  pref("network.dns.disablePrefetchFromHTTPS", "true");
  pref("network.predictor.enabled", "false");
  pref("network.http.speculative-parallel-limit", "0");
  pref("browser.urlbar.speculativeConnect.enabled", "false");
  pref("browser.places.speculativeConnect.enabled", "false");
  // No telemetry, reports, studies, sync, updates or background checks.
  pref("toolkit.telemetry.enabled", "false");
  pref("toolkit.telemetry.unified", "false");
  pref("toolkit.telemetry.archive.enabled", "false");
  pref("datareporting.healthreport.uploadEnabled", "false");
  pref("datareporting.policy.dataSubmissionEnabled", "false");
  pref("app.shield.optoutstudies.enabled", "false");
  pref("app.normandy.enabled", "false");
  pref("browser.crashReports.unsubmittedCheck.autoSubmit2", "false");
  pref("identity.fxaccounts.enabled", "false");
  pref("services.sync.engine.addons", "false");
  pref("app.update.auto", "false");
  pref("extensions.update.enabled", "false");
  pref("browser.search.update", "false");
  pref("browser.safebrowsing.malware.enabled", "false");
  pref("browser.safebrowsing.phishing.enabled", "false");
  pref("browser.safebrowsing.downloads.remote.enabled", "false");
  pref("network.captive-portal-service.enabled", "false");
  pref("network.connectivity-service.enabled", "false");
  pref("browser.newtabpage.activity-stream.feeds.telemetry", "false");
  pref("browser.newtabpage.activity-stream.feeds.topsites", "false");
  pref("browser.ping-centre.telemetry", "false");
  pref("beacon.enabled", "false");
  pref("browser.send_pings", "false");
  // Straight to the address, without first-run pages.
  pref("browser.shell.checkDefaultBrowser", "false");
  pref("browser.aboutwelcome.enabled", "false");
  pref("browser.startup.homepage_override.mstone", text("ignore"));
  pref("startup.homepage_welcome_url", text(""));
  pref("browser.startup.homepage", text(url));
  pref("datareporting.policy.firstRunURL", text(""));
  return prefs;
}

// Chromium's settings that have no switch: no prediction (prefetch, DNS
// prefetch, preconnect) and WebRTC only through the proxy. Written when the
// profile has none yet.
constexpr char chromium_preferences[] =
    "{\"net\":{\"network_prediction_options\":2},"
    "\"webrtc\":{\"ip_handling_policy\":\"disable_non_proxied_udp\","
    "\"multiple_routes_enabled\":false,\"nonproxied_udp_enabled\":false},"
    "\"safebrowsing\":{\"enabled\":false},\"search\":{\"suggest_enabled\":false},"
    "\"alternate_error_pages\":{\"enabled\":false},"
    "\"browser\":{\"check_default_browser\":false}}";

std::vector<std::string> chromium_argv(const std::string& program, const std::string& profile,
                                       int proxy_port) {
  std::vector<std::string> argv = {
      program,
      "--user-data-dir=" + profile,
      "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
      // Chromium goes around its proxy for loopback addresses without it.
      "--proxy-bypass-list=<-loopback>",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--dns-prefetch-disable",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--no-pings",
      "--metrics-recording-only",
      "--disable-features=NetworkPrediction,NetworkTimeServiceQuerying,OptimizationHints,"
      "Translate,MediaRouter,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions",
  };
  return argv;
}

// A display reached over TCP ("host:N", as ssh forwards it) is out of the
// namespace's reach; a local one (":N", "unix:N") is reached through its
// path socket in /tmp/.X11-unix, which every namespace shares (its abstract
// socket is per namespace, and X clients fall back to the path), and so is
// a Wayland socket in $XDG_RUNTIME_DIR.
void warn_about_display() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && wayland[0] != '\0') return;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return;
  const std::string_view text = display;
  const size_t colon = text.rfind(':');
  const std::string_view host = text.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (host.empty() || host == "unix" || host[0] == '/') return;
  std::fprintf(stderr,
               "murkbrowse: warning: the display %s is reached over TCP, which the "
               "browser's namespace has no way to: use a local display (\":N\") or "
               "Wayland\n",
               display);
}

// Where the browser's signals go once it runs: its process group.
std::atomic<pid_t> browser_group{0};

void pass_signal(int sig) {
  const pid_t group = browser_group.load();
  if (group > 0) kill(-group, sig);
}

// Removes a throwaway profile folder and everything in it.
void remove_tree(const std::string& path) {
  if (path.size() < 6) return;
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const options chosen = parse_options(argc, argv);

  std::optional<std::pair<browser_kind, std::string>> browser;
  if (chosen.command.empty()) {
    browser = find_browser(chosen.kind);
    if (!browser) {
      refuse(chosen.kind == browser_kind::chromium ? "Chromium is not installed"
             : chosen.kind == browser_kind::firefox
                 ? "Firefox is not installed"
                 : "neither Firefox nor Chromium is installed");
    }
  }

  std::string socket_path;
  if (chosen.socket_path) {
    socket_path = *chosen.socket_path;
  } else {
    const std::optional<std::string> found =
        base::expand_runtime_path(base::default_socket_path, false);
    if (!found) {
      refuse(std::string("cannot use the runtime folder of murkgate's socket: ") +
             error_text(errno));
    }
    socket_path = *found;
  }
  if (!connect_unix(socket_path).valid()) {
    refuse("murkgate does not listen on " + socket_path + " (" + error_text(errno) +
           "): start it with \"listen-socket\" in its .murkgaterc (the shipped one has it), "
           "or name its socket with --socket");
  }

  if (!chosen.unconfined) {
    if (!chosen.headless) warn_about_display();
    const std::string why = enter_own_network();
    if (!why.empty()) {
      refuse(why + "\nNothing was started. --unconfined runs the browser without the "
                   "confinement (the leak check at http://murk/leak-check then shows what "
                   "is left open).");
    }
  }
  int proxy_port = 0;
  const base::unique_fd listener =
      listen_on_loopback(chosen.unconfined ? 0 : confined_proxy_port, &proxy_port);
  if (!listener.valid()) refuse("cannot listen on 127.0.0.1 for the browser: " + error_text(errno));

  std::vector<std::string> run = chosen.command;
  std::string profile;
  if (run.empty()) {
    const bool firefox = browser->first == browser_kind::firefox;
    if (chosen.fresh) {
      std::string pattern = "/tmp/murkbrowse-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) refuse("cannot make a profile: " + error_text(errno));
      profile = pattern;
    } else {
      profile = data_home() + "/murkbrowse/" + (firefox ? "firefox" : "chromium");
      if (!make_folders(profile)) refuse("cannot make " + profile + ": " + error_text(errno));
    }
    if (firefox) {
      if (!write_text(profile + "/user.js", firefox_settings(proxy_port, chosen.url))) {
        refuse("cannot write " + profile + "/user.js: " + error_text(errno));
      }
      run = {browser->second, "--no-remote", "--profile", profile};
      if (chosen.headless) run.push_back("--headless");
    } else {
      const std::string defaults = profile + "/Default";
      make_folders(defaults);
      if (access((defaults + "/Preferences").c_str(), F_OK) != 0) {
        write_text(defaults + "/Preferences", chromium_preferences);
      }
      run = chromium_argv(browser->second, profile, proxy_port);
      if (chosen.headless) run.push_back("--headless");
      // Its sandbox refuses to start as root, as in a CI container.
      if (geteuid() == 0) run.push_back("--no-sandbox");
    }
    run.insert(run.end(), chosen.browser_args.begin(), chosen.browser_args.end());
    run.push_back(chosen.url);
  }

  const pid_t child = fork();
  if (child < 0) refuse("cannot start " + run[0] + ": " + error_text(errno));
  if (child == 0) {
    setpgid(0, 0);
    // The browser does not outlive murkbrowse (its forwarder).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<char*> args;
    for (std::string& word : run) args.push_back(word.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "murkbrowse: cannot run %s: %s\n", run[0].c_str(),
                 error_text(errno).c_str());
    _exit(127);
  }
  setpgid(child, child);
  browser_group = child;
  signal(SIGINT, pass_signal);
  signal(SIGTERM, pass_signal);
  signal(SIGHUP, pass_signal);
  std::fprintf(stderr, "murkbrowse: %s (pid %d) %s, through murkgate's socket %s\n",
               run[0].c_str(), static_cast<int>(child),
               chosen.unconfined ? "unconfined" : "in a network namespace of its own",
               socket_path.c_str());
  std::fflush(stderr);

  std::thread(forward_all, listener.get(), socket_path).detach();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (chosen.fresh && !profile.empty()) remove_tree(profile);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
