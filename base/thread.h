// Starting threads: every thread of ours runs on one stack size, chosen here.
// What a thread does and how its end is noticed is left to its starter.
#ifndef MURK_BASE_THREAD_H
#define MURK_BASE_THREAD_H

#include <pthread.h>

#include <cstddef>

namespace base {

// The stack of every thread we start. Threads keep big buffers on the heap or
// in their records (frames stay under 8 KiB, which the build checks).
// Sanitizers enlarge every frame, so their builds get more room; this is the
// one place that says how much.
#ifdef MURK_SANITIZER_BUILD
constexpr size_t thread_stack_bytes = 1024 * 1024;
#else
constexpr size_t thread_stack_bytes = 64 * 1024;
#endif

// Starts entry(argument) on a detached thread of thread_stack_bytes. Returns
// 0, or -1 with errno set when the thread cannot be started (entry is then
// never called, and argument stays the caller's).
int start_thread(void* (*entry)(void*), void* argument);

// As start_thread, but the thread is joinable: on success *thread names it,
// and the caller must join it.
int start_joinable_thread(void* (*entry)(void*), void* argument, pthread_t* thread);

}  // namespace base

#endif  // MURK_BASE_THREAD_H
