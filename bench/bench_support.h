// Benchmark support: loopback sockets, the node messages the benchmarks send
// by hand, and the programs they start and stop by pid. Plain POSIX, no test
// framework; each benchmark reads the replies and reports failures itself.
#ifndef MURK_BENCH_BENCH_SUPPORT_H
#define MURK_BENCH_BENCH_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A socket connected to 127.0.0.1:port, or -1.
int connect_to(int port);
// A port that was free on 127.0.0.1 a moment ago, or -1.
int free_port();
// Connects every 20 ms until something listens on port or limit passes.
// True when it listens.
bool wait_for_port(int port, std::chrono::seconds limit);
// Sends all of bytes (no SIGPIPE). False when the peer is gone.
bool send_all(int fd, std::string_view bytes);

// n in lower-case hexadecimal, as node messages carry lengths.
std::string hex(size_t n);
// The identification bytes and a ClientGet of uri (HopsToLive=a).
std::string client_get(std::string_view uri);
// The identification bytes and a ClientPut header of uri for data_length
// bytes without metadata, up to and including "Data\n"; the data follows.
std::string client_put_head(std::string_view uri, size_t data_length);

// The build tree: the parent of the folder this program lies in, or "" when
// /proc/self/exe cannot be read.
std::string build_tree();
// Starts argv[0] with argv, writing its standard output (and its standard
// error too when errors_too) to log_path, created afresh. Returns the pid,
// or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path,
            bool errors_too);
// Sends SIGTERM to pid (when above 0) and waits for it to end.
void stop(pid_t pid);

}  // namespace bench

#endif  // MURK_BENCH_BENCH_SUPPORT_H
