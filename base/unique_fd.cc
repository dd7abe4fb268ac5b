// The descriptor owner's moves and close.
#include "base/unique_fd.h"

#include <unistd.h>

namespace base {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int unique_fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void unique_fd::reset(int fd) {
  // A close that fails (EINTR included) has still released the number on
  // Linux: it is never retried, or another thread's new descriptor could go.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace base
