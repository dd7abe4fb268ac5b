// Reading .murkgaterc: splitting each line into directive and value and
// storing the value through one table of directives, each naming its
// setting's member and the setter of its kind; and the record in force.
#include "relay/config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "base/log.h"
#include "base/published.h"
#include "filters/acl.h"
#include "filters/forward.h"
#include "filters/loaders.h"
#include "filters/status_page.h"
#include "request/log.h"
#include "request/ssplit.h"

namespace {

// A line buffer of 512 bytes: longer lines arrive in pieces.
constexpr int config_line_bytes = 512;
// The most a count directive takes: deadlines in seconds, connections.
constexpr int count_limit = 1000000;

// ---- Setters ----------------------------------------------------------------
//
// A member pointer names a setting in the relay's or the gateway's record;
// field_of finds that record in a loaded configuration.

template <typename Record, typename Field>
Record record_of_member(Field Record::*);

template <auto member>
auto& field_of(settings* record) {
  using Record = decltype(record_of_member(member));
  if constexpr (std::is_same_v<Record, relay_settings>) {
    return record->relay.*member;
  } else {
    return record->gateway.*member;
  }
}
template <auto member>
const auto& field_of(const settings& record) {
  return field_of<member>(const_cast<settings*>(&record));
}

// Every setter receives the record being filled and the directive's value
// (cut and trimmed), and stores the value. It returns null, or what is wrong
// with the value ("bad number"): the record is then not to be installed.
using setter = const char* (*)(settings* into, const std::string& value);

// A text: the later directive wins; no value sets "".
template <auto member>
const char* text(settings* into, const std::string& value) {
  field_of<member>(into) = value;
  return nullptr;
}
// A text where no value means none.
template <auto member>
const char* text_or_none(settings* into, const std::string& value) {
  auto& field = field_of<member>(into);
  if (value.empty()) {
    field.reset();
  } else {
    field = value;
  }
  return nullptr;
}
// A flag: the value is ignored.
template <auto member>
const char* flag_on(settings* into, const std::string&) {
  field_of<member>(into) = 1;
  return nullptr;
}
template <auto member>
const char* flag_off(settings* into, const std::string&) {
  field_of<member>(into) = 0;
  return nullptr;
}
// Each value appended to a list of lines.
template <auto member>
const char* list(settings* into, const std::string& value) {
  text_list_append(&field_of<member>(into), value);
  return nullptr;
}
// Header lines: an empty one would end a header block early.
template <auto member>
const char* header_line(settings* into, const std::string& value) {
  if (!value.empty()) field_of<member>(into).push_back(value);
  return nullptr;
}
// Bits ORed in; a value that is not a number counts 0.
template <auto member>
const char* bits(settings* into, const std::string& value) {
  field_of<member>(into) |= static_cast<uint32_t>(decimal_value(value.c_str()));
  return nullptr;
}
// A count of at most limit, in decimal digits only: "abc" must not pass as
// 0, which for a deadline would mean none.
template <auto member, int limit = count_limit>
const char* count(settings* into, const std::string& value) {
  bool digits = !value.empty() && value.size() <= 9;
  for (const char c : value) digits = digits && c >= '0' && c <= '9';
  if (!digits || decimal_value(value.c_str()) > limit) return "bad number";
  field_of<member>(into) = decimal_value(value.c_str());
  return nullptr;
}

// ---- Settings read at start only --------------------------------------------
//
// Each receives the record a reload read and the one running; where the
// setting differs, the fresh record gets the running value back, and the
// answer is true.
using start_only = bool (*)(settings* fresh, const settings& running);

template <auto member>
bool keep_value(settings* fresh, const settings& running) {
  if (field_of<member>(*fresh) == field_of<member>(running)) return false;
  field_of<member>(fresh) = field_of<member>(running);
  return true;
}
// A rule file's loader is registered at start when its directive is given:
// the path may change while running, its presence may not.
template <auto member>
bool keep_presence(settings* fresh, const settings& running) {
  if (field_of<member>(*fresh).has_value() == field_of<member>(running).has_value()) {
    return false;
  }
  field_of<member>(fresh) = field_of<member>(running);
  return true;
}

// ---- The table ----------------------------------------------------------------
//
// A new directive is a member with its default in its floor's record
// (request/settings.h for the relay and the filters, gateway/settings.h for
// the gateway), a row here, the code that reads it, and its description in
// conf/murkgaterc and README.md. A setting read once at start gets a keep
// function, so that a reload leaves it alone and says so.

struct directive {
  const char* word;  // lower case
  setter apply;
  start_only keep = nullptr;  // set for settings read once, at start
};

using R = relay_settings;
using G = gateway_settings;

const directive directives[] = {
    {"trustfile", text<&R::trust_file_path>, keep_presence<&R::trust_file_path>},
    {"trust_info_url", list<&R::trust_info_list>},
    {"debug", bits<&R::debug_flags>},
    {"add-forwarded-header", flag_on<&R::add_forwarded_header>},
    {"single-threaded", flag_off<&R::multi_threaded>, keep_value<&R::multi_threaded>},
    {"suppress-vanilla-wafer", flag_on<&R::suppress_vanilla_wafer>},
    {"wafer", list<&R::wafer_list>},
    {"add-header", list<&R::extra_header_list>},
    {"cookiefile", text<&R::cookie_file_path>, keep_presence<&R::cookie_file_path>},
    {"logfile", text<&R::log_file_path>, keep_value<&R::log_file_path>},
    {"blockfile", text<&R::block_file_path>, keep_presence<&R::block_file_path>},
    {"jarfile", text<&R::jar_file_path>, keep_value<&R::jar_file_path>},
    {"listen-address", text<&R::listen_address>, keep_value<&R::listen_address>},
    {"forwardfile", text<&R::forward_file_path>, keep_presence<&R::forward_file_path>},
    {"forward-proxy-auth", text<&R::forward_proxy_auth>},
    {"aclfile", text<&R::acl_file_path>, keep_presence<&R::acl_file_path>},
    {"user-agent", text<&R::user_agent_setting>},
    {"referrer", text<&R::referrer_setting>},
    {"referer", text<&R::referrer_setting>},
    {"from", text<&R::from_setting>},
    {"hide-console", flag_on<&R::hide_console>, keep_value<&R::hide_console>},
    {"gateway-header", header_line<&G::gateway_header_lines>},
    {"header-timeout", count<&R::header_timeout_s>},
    {"server-idle-timeout", count<&R::server_idle_timeout_s>},
    {"client-keepalive-timeout", count<&R::client_keepalive_timeout_s>},
    {"server-keepalive", flag_on<&R::server_keepalive>},
    {"node-connect-timeout", count<&G::node_connect_timeout_s>},
    {"node-reply-timeout", count<&G::node_reply_timeout_s>},
    {"node-idle-timeout", count<&G::node_idle_timeout_s>},
    {"max-connections", count<&R::max_connections_setting>,
     keep_value<&R::max_connections_setting>},
    {"block-retries", count<&G::block_retries, 100>},
    {"failure-pages", flag_on<&G::failure_pages>},
    {"status-host", text_or_none<&G::status_host>},
    {"referrer-guard", flag_on<&G::referrer_guard>},
    {"gateway-referrer-guard", flag_on<&G::gateway_referrer_guard>},
    {"leak-check", flag_on<&G::leak_check>},
    {"missing-documents", flag_on<&G::missing_documents>},
    {"helpful-pages", flag_on<&G::helpful_pages>},
    {"edition-fallback", count<&G::edition_fallback, 100>},
    {"metadata-cache", count<&G::metadata_cache_mb, 4096>},
    {"metadata-cache-seconds", count<&G::metadata_cache_seconds>},
    {"site-origins", flag_on<&G::site_origins>},
    {"site-origin-table", text<&G::site_origin_table_path>},
    {"log-timestamps", flag_on<&R::log_timestamps>, keep_value<&R::log_timestamps>},
    {"relay-port", count<&R::relay_port, 65535>, keep_value<&R::relay_port>},
    {"listen-socket", text_or_none<&R::listen_socket_path>, keep_value<&R::listen_socket_path>},
    {nullptr, nullptr},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

// What start-up adds once the file is read: the vanilla wafer when a jar
// file is kept and neither a wafer nor "suppress-vanilla-wafer" was given,
// and the status host as the documentation's host.
void finish_settings(settings* record) {
  relay_settings& relay = record->relay;
  relay.documentation_host = record->gateway.status_host;
  if (relay.jar_file_path && relay.wafer_list.items.empty() &&
      relay.suppress_vanilla_wafer == 0) {
    text_list_append(&relay.wafer_list, vanilla_wafer);
  }
}

// Written by install_settings (start-up, then the reload); read by
// current_settings on any thread.
base::published<settings> settings_in_force{
    std::make_shared<const settings>()};

}  // namespace

// For "  Wafer  a=b c  # note" the cut falls at the "#", the word becomes "wafer" and the value
// "a=b c". There is no quoting, so a "#" inside a value ends it too.
config_line split_config_line(const char* line) {
  const char* end = line + std::strcspn(line, "#\r\n");
  const char* p = line;
  while (p < end && is_blank(*p)) ++p;
  const char* word_end = p;
  while (word_end < end && !is_blank(*word_end)) ++word_end;
  config_line result;
  result.word.assign(p, word_end);
  for (char& c : result.word) {
    // tolower is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  p = word_end;
  while (p < end && is_blank(*p)) ++p;
  // Trimming stops at p, so a word without a value gives an empty value instead of running back
  // into the word.
  const char* value_end = end;
  while (value_end > p && is_blank(value_end[-1])) --value_end;
  result.value.assign(p, value_end);
  return result;
}

int read_config_file(const std::string& path, settings* into) {
  base::log_at(base::log_level_normal, "Sourcing config from file '%s'", path.c_str());
  std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    log_failure("%s: can't open configuration file '%s': ", program_name,
               path.c_str());
    log_write("To fix this, copy .murkgaterc to the murkgate directory\n");
    return -1;
  }

  bool failed = false;
  int line_number = 0;
  // Recorded for the status page once the file is read: their links depend
  // on the status host, which any line may set.
  std::vector<config_line> shown;
  char buffer[config_line_bytes];
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    ++line_number;
    const config_line line = split_config_line(buffer);
    if (line.word.empty()) continue;
    shown.push_back(line);
    const directive* row = directives;
    while (row->word != nullptr && line.word != row->word) ++row;
    if (row->word == nullptr) {
      log_printf(
          "%s: unrecognized directive in configuration file at line number "
          "%d:\n%s",
          program_name, line_number, buffer);
      failed = true;
    } else if (const char* wrong = row->apply(into, line.value)) {
      log_printf("%s: %s '%s' for %s in configuration file at line number %d\n",
                 program_name, wrong, line.value.c_str(), row->word, line_number);
      failed = true;
    }
  }
  // A file that opens but cannot be read (a folder, an I/O error) must not
  // pass for an empty one: the relay would run without its settings.
  if (std::ferror(file.get())) {
    log_failure("%s: can't read configuration file '%s': ", program_name,
               path.c_str());
    return -1;
  }
  finish_settings(into);
  for (const config_line& line : shown) {
    record_config_option(&into->relay, line.word.c_str(), line.value.c_str());
  }
  return failed ? -1 : 0;
}

std::vector<std::string> directive_words() {
  std::vector<std::string> words;
  for (const directive* row = directives; row->word != nullptr; ++row) words.emplace_back(row->word);
  return words;
}

settings start_values(const settings& running) {
  settings fresh;
  fresh.gateway.gateway_page_path = running.gateway.gateway_page_path;
  fresh.gateway.node_address_shown = running.gateway.node_address_shown;
  fresh.gateway.node_port_shown = running.gateway.node_port_shown;
  fresh.gateway.split_working_threads = running.gateway.split_working_threads;
  fresh.gateway.split_total_threads = running.gateway.split_total_threads;
  return fresh;
}

void register_rule_loaders(const relay_settings& record) {
  if (record.cookie_file_path) register_loader(load_cookie_rules);
  if (record.block_file_path) register_loader(load_block_rules);
  if (record.trust_file_path) register_loader(load_trust_rules);
  if (record.forward_file_path) register_loader(load_forward_rules);
  if (record.acl_file_path) register_loader(load_acl_rules);
}

std::shared_ptr<const settings> current_settings() { return settings_in_force.load(); }

void install_settings(std::shared_ptr<const settings> record) {
  if (!record) return;
  debug_flags.store(record->relay.debug_flags);
  // The parts share the record's lifetime: a request holding either keeps
  // the whole record.
  install_relay_settings(std::shared_ptr<const relay_settings>(record, &record->relay));
  install_gateway_settings(std::shared_ptr<const gateway_settings>(record, &record->gateway));
  settings_in_force.store(std::move(record));
}

std::vector<std::string> keep_start_only_settings(settings* fresh, const settings& running) {
  std::vector<std::string> kept;
  for (const directive* row = directives; row->word != nullptr; ++row) {
    if (row->keep != nullptr && row->keep(fresh, running)) kept.emplace_back(row->word);
  }
  return kept;
}
