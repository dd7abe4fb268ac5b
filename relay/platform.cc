// Process preparation and thread start on POSIX.
#include "relay/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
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

int start_thread(void* (*body)(void*), void* argument, size_t stack_bytes) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) error = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (error == 0) {
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
