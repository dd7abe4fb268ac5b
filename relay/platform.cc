// Process preparation on POSIX.
#include "relay/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

int platform_init(bool hide_console) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return -1;
  if (hide_console) {
    // Fails harmlessly when the process already leads a group; the terminal
    // is let go of through the streams below either way.
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return -1;
    for (int fd = 0; fd <= 2; ++fd) {
      if (isatty(fd)) dup2(null_fd, fd);
    }
    if (null_fd > 2) close(null_fd);
  }
  return 0;
}
