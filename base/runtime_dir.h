// Where murkgate's unix socket lies: a configured path may begin with
// "$XDG_RUNTIME_DIR", the user's private runtime folder. Without that
// variable a folder of murkgate's own under /tmp stands in, which only its
// user may enter. murkgate and murkbrowse find the socket the same way.
#ifndef MURK_BASE_RUNTIME_DIR_H
#define MURK_BASE_RUNTIME_DIR_H

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The socket's path when none is configured.
constexpr char default_socket_path[] = "$XDG_RUNTIME_DIR/murkgate.sock";

// The folder "$XDG_RUNTIME_DIR" stands for: the variable's value when it is
// set and not empty, else /tmp/murkgate-UID. That folder is made (mode 0700)
// when create is true and it is missing; it must be a folder (not a link)
// owned by this user that nobody else may enter, else none with errno
// (EPERM, or the failed call's), since another user could then reach or
// replace the socket.
std::optional<std::string> runtime_dir(bool create);

// configured with a leading "$XDG_RUNTIME_DIR" replaced by runtime_dir(create)
// (none when that fails); any other path unchanged.
std::optional<std::string> expand_runtime_path(std::string_view configured, bool create);

}  // namespace base

#endif  // MURK_BASE_RUNTIME_DIR_H
