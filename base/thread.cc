// Thread start through pthread attributes (std::thread cannot set a stack
// size).
#include "base/thread.h"

#include <cerrno>

namespace base {

namespace {

int start(void* (*entry)(void*), void* argument, pthread_t* thread, bool detached) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  error = pthread_attr_setstacksize(&attributes, thread_stack_bytes);
  if (error == 0 && detached) {
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  if (error == 0) error = pthread_create(thread, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

int start_thread(void* (*entry)(void*), void* argument) {
  pthread_t thread;
  return start(entry, argument, &thread, true);
}

int start_joinable_thread(void* (*entry)(void*), void* argument, pthread_t* thread) {
  return start(entry, argument, thread, false);
}

}  // namespace base
