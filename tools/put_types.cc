// murkput's MIME lookup. The library's table is the one the split-file
// inserter uses and must stay as it is; the system's table knows the types
// of today's sites (gz, woff2, wasm, webmanifest); murkput's own rows cover
// a machine without that table and what neither names.
#include "tools/put_types.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "nodelib/mwp.h"

namespace murkput {

namespace {

struct own_row {
  const char* extension;
  const char* type;
};
// After the system's table: what a machine without it still needs for a web
// site, and what the system's table lacks (a documentation tool's inventory
// file). Closed by an empty row.
const own_row own_rows[] = {
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"gz", "application/gzip"},
    {"inv", "application/octet-stream"},
    {nullptr, nullptr},
};

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                       std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// The last "/" part of a name.
std::string_view last_part(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool is_media_type(std::string_view type) {
  for (const char c : type) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  const std::string_view main = type.substr(0, type.find(';'));
  const size_t slash = main.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view subtype = main.substr(slash + 1);
  while (!subtype.empty() && subtype.back() == ' ') subtype.remove_suffix(1);
  return is_token(main.substr(0, slash)) && is_token(subtype);
}

void type_table::read_system_table(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    line.erase(std::min(line.find('#'), line.size()));
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || !is_media_type(type)) continue;
    std::string extension;
    while (words >> extension) {
      // The first line that names an extension gives its type.
      if (find(system_, lower(extension)) == nullptr) system_.emplace_back(lower(extension), type);
    }
  }
}

bool type_table::add_user_row(std::string_view rule, std::string* error) {
  const size_t equals = rule.find('=');
  if (equals == std::string_view::npos) {
    *error = "--type needs EXT=MIME, such as md=text/markdown";
    return false;
  }
  std::string_view extension = rule.substr(0, equals);
  const std::string_view type = rule.substr(equals + 1);
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty() || extension.find_first_of("/ \t\r\n") != std::string_view::npos) {
    *error = "--type '" + std::string(rule) + "': EXT must be an extension such as md";
    return false;
  }
  if (!is_media_type(type)) {
    *error = "--type '" + std::string(rule) + "': MIME must be a type such as text/markdown";
    return false;
  }
  // A later row for the same extension replaces an earlier one.
  const std::string key = lower(extension);
  for (auto& row : user_) {
    if (row.first == key) {
      row.second = type;
      return true;
    }
  }
  user_.emplace_back(key, type);
  return true;
}

const std::string* type_table::find(const rows& table, std::string_view extension) {
  for (const auto& row : table) {
    if (row.first == extension) return &row.second;
  }
  return nullptr;
}

std::optional<std::string> type_table::type_of(std::string_view name) const {
  const std::string_view part = last_part(name);
  const size_t last_dot = part.rfind('.');
  if (last_dot == std::string_view::npos) return "text/plain";
  // Every extension of the name, longest first: "tar.gz", then "gz".
  std::vector<std::string> extensions;
  for (size_t dot = part.find('.'); dot != std::string_view::npos; dot = part.find('.', dot + 1)) {
    extensions.push_back(lower(part.substr(dot + 1)));
  }
  for (const std::string& extension : extensions) {
    if (const std::string* type = find(user_, extension)) return *type;
  }
  if (const char* type = mwp::mwpMimeType(std::string(part).c_str())) return type;
  for (const std::string& extension : extensions) {
    if (const std::string* type = find(system_, extension)) return *type;
  }
  const std::string& last = extensions.back();
  for (const own_row* row = own_rows; row->extension != nullptr; ++row) {
    if (last == row->extension) return row->type;
  }
  return std::nullopt;
}

}  // namespace murkput
