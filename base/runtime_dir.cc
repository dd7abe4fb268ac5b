// The runtime folder and the expansion of "$XDG_RUNTIME_DIR".
#include "base/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base {

namespace {

constexpr std::string_view runtime_variable = "$XDG_RUNTIME_DIR";

}  // namespace

std::optional<std::string> runtime_dir(bool create) {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value != nullptr && value[0] != '\0') return std::string(value);
  const std::string own = "/tmp/murkgate-" + std::to_string(geteuid());
  if (create && mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat status{};
  if (lstat(own.c_str(), &status) != 0) return std::nullopt;
  // /tmp is everybody's: a folder someone else made there first, or one
  // that others may enter, must not hold the socket.
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    errno = EPERM;
    return std::nullopt;
  }
  return own;
}

std::optional<std::string> expand_runtime_path(std::string_view configured, bool create) {
  if (configured.substr(0, runtime_variable.size()) != runtime_variable) {
    return std::string(configured);
  }
  const std::optional<std::string> folder = runtime_dir(create);
  if (!folder) return std::nullopt;
  return *folder + std::string(configured.substr(runtime_variable.size()));
}

}  // namespace base
