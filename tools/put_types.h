// The MIME types murkput stores: a file name's extension to the type the
// gateway will send with it. The node library's table comes first, then the
// system's table of media types for what it lacks, then murkput's own rows
// for types neither knows; the user's "--type EXT=MIME" rows come before all
// of them. Built once on the main thread, then only read.
#ifndef MURK_TOOLS_PUT_TYPES_H
#define MURK_TOOLS_PUT_TYPES_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murkput {

// Where Debian's media-types package puts the system's table.
constexpr char system_types_path[] = "/etc/mime.types";

class type_table {
 public:
  // Reads the system's table at path: lines of a type and its extensions,
  // "#" comments; a missing or unreadable file adds nothing, and a line
  // whose type is not a plain type/subtype is skipped.
  void read_system_table(const std::string& path);
  // Adds a "EXT=MIME" row of the user's (a leading "." on EXT is dropped).
  // False, with the reason in *error, when EXT is empty or holds a "/" or a
  // blank, or MIME is not type/subtype (parameters after ";" allowed) in
  // printable characters.
  bool add_user_row(std::string_view rule, std::string* error);

  // The type of name's extension (of its last "/" part): "text/plain" when
  // that part has no "."; none when no table knows it. Extensions of
  // several parts ("tar.gz") are looked up longest first in the user's and
  // the system's rows; those and murkput's own compare without regard to
  // case, the library's table as the library does (case-sensitively).
  std::optional<std::string> type_of(std::string_view name) const;

 private:
  using rows = std::vector<std::pair<std::string, std::string>>;  // extension, type
  static const std::string* find(const rows& table, std::string_view extension);
  rows user_;
  rows system_;
};

// True when type is one line of type "/" subtype, with optional parameters
// after a ";", in printable characters: what may go into Info.Format.
bool is_media_type(std::string_view type);

}  // namespace murkput

#endif  // MURK_TOOLS_PUT_TYPES_H
