// The process preparation of the proxy server. Its connection threads start
// through base/thread.h, on the one stack size every thread of ours has.
#ifndef MURK_RELAY_PLATFORM_H
#define MURK_RELAY_PLATFORM_H

// Ignores SIGPIPE (a browser that goes away must not end the process) and,
// with hide_console, detaches from the controlling terminal: a new session,
// and standard streams that are terminals are pointed at /dev/null (streams
// redirected to files are kept). Returns 0, or -1 with errno.
int platform_init(bool hide_console);

#endif  // MURK_RELAY_PLATFORM_H
