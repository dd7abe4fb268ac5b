// The program's folder, from the kernel's link to the running executable.
#include "base/program_dir.h"

#include <unistd.h>

namespace base {

std::string program_dir() {
  std::string path(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return ".";
  path.resize(static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  path.resize(slash);
  return path;
}

}  // namespace base
