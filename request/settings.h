// The relay's settings: what .murkgaterc sets (relay/config.h reads it), for
// the connection handler, the header rules and the rule-file loaders alike.
//
// Threads: every setting is written on the main thread while the file is
// read (and by the start-up steps of proxy_server_main) before any connection
// thread starts, and is read-only afterwards.
#ifndef MURK_REQUEST_SETTINGS_H
#define MURK_REQUEST_SETTINGS_H

#include <cstdio>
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

// Path, text and list settings; a text directive without value sets "".
extern std::optional<std::string> trust_file_path;
extern text_list trust_info_list;
extern int add_forwarded_header;
extern int multi_threaded;  // 1; 0 after "single-threaded"
extern int suppress_vanilla_wafer;
extern text_list wafer_list;
extern text_list extra_header_list;
extern std::optional<std::string> cookie_file_path;
extern std::optional<std::string> log_file_path;
extern std::optional<std::string> block_file_path;
extern std::optional<std::string> jar_file_path;
extern std::optional<std::string> listen_address;  // "address[:port]"
// "relay-port N": a second port on the listen address that relays the
// ordinary web whatever the switch says and never serves the gateway; 0 for
// none.
extern int relay_port;
// "listen-socket PATH": a path-named unix socket for a confined browser
// (murkbrowse); its requests are never relayed to the ordinary web. A
// leading "$XDG_RUNTIME_DIR" is expanded. None without the directive.
extern std::optional<std::string> listen_socket_path;
extern std::optional<std::string> forward_file_path;
extern std::optional<std::string> acl_file_path;
extern std::optional<std::string> user_agent_setting;
extern std::optional<std::string> referrer_setting;
extern std::optional<std::string> from_setting;
extern int hide_console;
// Read by the Range rule; no directive sets it.
extern std::optional<std::string> range_setting;
// Set by start-up when jar_file_path opens; written by the Set-Cookie rule.
extern FILE* jar_file;

// Where a path setting (rule files, jar file, log file) points: a relative
// path names a file in the program's folder, so the shipped configuration
// works whatever the current folder; an absolute or empty path stays as it is.
std::string setting_path(const std::string& path);

#endif  // MURK_REQUEST_SETTINGS_H
