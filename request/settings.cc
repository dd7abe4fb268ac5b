// The relay's settings, as an empty configuration leaves them.
#include "request/settings.h"

#include "base/program_dir.h"

std::optional<std::string> trust_file_path;
text_list trust_info_list;
int add_forwarded_header = 0;
int multi_threaded = 1;
int suppress_vanilla_wafer = 0;
text_list wafer_list;
text_list extra_header_list;
std::optional<std::string> cookie_file_path;
std::optional<std::string> log_file_path;
std::optional<std::string> block_file_path;
std::optional<std::string> jar_file_path;
std::optional<std::string> listen_address;
int relay_port = 0;
std::optional<std::string> listen_socket_path;
std::optional<std::string> forward_file_path;
std::optional<std::string> acl_file_path;
std::optional<std::string> user_agent_setting;
std::optional<std::string> referrer_setting;
std::optional<std::string> from_setting;
int hide_console = 0;
std::optional<std::string> range_setting;
FILE* jar_file = nullptr;

std::string setting_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // The folder is looked up once: the loaders ask for every connection.
  static const std::string folder = base::program_dir();
  return folder + "/" + path;
}
