// The few platform calls of the proxy server: preparing the process, and
// starting detached connection threads with a stack of a given size.
#ifndef MURK_RELAY_PLATFORM_H
#define MURK_RELAY_PLATFORM_H

#include <cstddef>

// Connection threads run on small stacks: big buffers live in the record or
// on the heap. Sanitizers enlarge frames, so their builds get more room.
#ifdef MURK_SANITIZER_BUILD
constexpr size_t connection_stack_bytes = 1024 * 1024;
#else
constexpr size_t connection_stack_bytes = 64 * 1024;
#endif

// Ignores SIGPIPE (a browser that goes away must not end the process) and,
// with hide_console, detaches from the controlling terminal: a new session,
// and standard streams that are terminals are pointed at /dev/null (streams
// redirected to files are kept). Returns 0, or -1 with errno.
int platform_init(bool hide_console);

// Starts a detached thread running body(argument) on a stack of stack_bytes.
// Returns 0, or -1 with errno when the thread cannot be started.
int start_thread(void* (*body)(void*), void* argument, size_t stack_bytes);

#endif  // MURK_RELAY_PLATFORM_H
