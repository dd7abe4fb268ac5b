// The relay's settings: what .murkgaterc sets for the connection handler, the
// header rules and the rule-file loaders (relay/config.h reads the file),
// as one record per loaded configuration.
//
// Threads: a record is built whole on one thread, then published with
// install_relay_settings and never changed again; any thread may hold and
// read a published record. A request keeps the record that was in force when
// its request line arrived (connection_state::settings) for its whole life,
// so a reload never changes a request half way.
#ifndef MURK_REQUEST_SETTINGS_H
#define MURK_REQUEST_SETTINGS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "request/parsers.h"

// The cookie text sent when a jar file is kept and no "wafer" is given.
constexpr char vanilla_wafer[] =
    "NOTICE=TO_WHOM_IT_MAY_CONCERN_Do_not_send_me_any_copyrighted_information_"
    "other_than_the_document_that_I_am_requesting_or_any_of_its_necessary_"
    "components._In_particular_do_not_send_me_any_cookies_that_are_subject_to_"
    "a_claim_of_copyright_by_anybody._Take_notice_that_I_refuse_to_be_bound_"
    "by_any_license_condition_(copyright_or_otherwise)_applying_to_any_cookie._";

// The relay's settings as an empty configuration leaves them. A text
// directive without value sets "" (which counts as set); none means the
// directive was not given.
struct relay_settings {
  // Rule files ("trustfile", "cookiefile", "blockfile", "forwardfile",
  // "aclfile"): a loader is registered at start for each one given.
  std::optional<std::string> trust_file_path;
  std::optional<std::string> cookie_file_path;
  std::optional<std::string> block_file_path;
  std::optional<std::string> forward_file_path;
  std::optional<std::string> acl_file_path;
  text_list trust_info_list;  // "trust_info_url", each value appended
  // ORed from every "debug" directive; request/log.h's debug_flags mirrors
  // the record in force.
  uint32_t debug_flags = 0;
  int add_forwarded_header = 0;
  int multi_threaded = 1;  // 0 after "single-threaded"
  int suppress_vanilla_wafer = 0;
  // "wafer", each value appended; the vanilla wafer when a jar file is kept,
  // no wafer is given and "suppress-vanilla-wafer" is not.
  text_list wafer_list;
  text_list extra_header_list;  // "add-header"
  std::optional<std::string> log_file_path;
  std::optional<std::string> jar_file_path;
  std::optional<std::string> listen_address;  // "address[:port]"
  // "relay-port N": a second port on the listen address that relays the
  // ordinary web whatever the switch says and never serves the gateway; 0
  // for none.
  int relay_port = 0;
  // "listen-socket PATH": a path-named unix socket for a confined browser
  // (murkbrowse); its requests are never relayed to the ordinary web. A
  // leading "$XDG_RUNTIME_DIR" is expanded. None without the directive.
  std::optional<std::string> listen_socket_path;
  std::optional<std::string> user_agent_setting;
  std::optional<std::string> referrer_setting;  // "referrer" or "referer"
  std::optional<std::string> from_setting;
  int hide_console = 0;
  // Where the relay's pages link for documentation: with "status-host NAME"
  // that name, whose help pages answer the links (http://NAME/help and the
  // fixed paths /ht/en/iqb2faq.html and /ht/en/iqb2man.html); none: the
  // README under the build setting (filters/status_page.h). Set once the
  // file is read.
  std::optional<std::string> documentation_host;
  // "log-timestamps": every console and log-file line begins with the UTC
  // time to the millisecond. Read at start only.
  int log_timestamps = 0;
  // "forward-proxy-auth HOST:PORT": the HTTP proxy of the forward file that
  // is sent the browser's Proxy-Authorization lines and whose
  // Proxy-Authenticate lines reach the browser; none: no proxy is.
  std::optional<std::string> forward_proxy_auth;
  // Read by the Range rule; no directive sets it.
  std::optional<std::string> range_setting;
  // Seconds for the browser's request line and header block, counted from
  // the connection's start ("header-timeout"; 0: no deadline).
  int header_timeout_s = 60;
  // Seconds an ordinary-web server or tunnel may pass without a byte in
  // either direction, and the most a send to either side may wait for it to
  // take bytes ("server-idle-timeout"; 0: no deadline).
  int server_idle_timeout_s = 600;
  // Seconds a browser's connection is kept open for its next request after
  // an answer whose end it can tell, when the browser asks for that
  // ("client-keepalive-timeout"; 0: one request per connection).
  int client_keepalive_timeout_s = 0;
  // Server connections whose answer ended exactly are kept a short while
  // for the next request to the same origin ("server-keepalive"; 0: each
  // closes after its answer).
  int server_keepalive = 0;
  // A cap below the one the descriptor limit gives ("max-connections"; 0:
  // none).
  int max_connections_setting = 0;
  // The status page's record of the file's directive lines, in file order
  // (record_config_option builds it).
  std::string config_options;
};

// The record in force now: the defaults until one is installed. Never null.
std::shared_ptr<const relay_settings> current_relay_settings();
// Makes *held the record in force, as current_relay_settings would, without
// a lock while *held (loaded at version *seen, 0 for never) still is.
void refresh_relay_settings(std::shared_ptr<const relay_settings>* held, uint64_t* seen);
// Makes settings the record in force for every request that starts from now
// on; requests running keep theirs. relay/config.h's install_settings calls
// it; tests of this floor call it directly.
void install_relay_settings(std::shared_ptr<const relay_settings> settings);

// The record csp's request took when its request line arrived; the one in
// force now when csp is null or has taken none yet (start-up, the loaders
// at accept).
std::shared_ptr<const relay_settings> relay_settings_for(const connection_state* csp);

// Set by start-up when the jar file opens; written by the Set-Cookie rule.
// "jarfile" takes effect at start only, so this open file is start-up state.
extern FILE* jar_file;

// Where a path setting (rule files, jar file, log file) points: a relative
// path names a file in the program's folder, so the shipped configuration
// works whatever the current folder; an absolute or empty path stays as it is.
std::string setting_path(const std::string& path);

#endif  // MURK_REQUEST_SETTINGS_H
