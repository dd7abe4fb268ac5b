// Benchmark support: loopback sockets, hand-made node messages and child
// processes for the programs in bench/.
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

// Opens and probes loopback TCP sockets, composes request text for a node, and starts and ends
// child processes. A caller can take a number from free_port, hand it to a child through spawn,
// poll with wait_for_port, write requests with send_all and finish with stop. Failed calls that
// return a value give -1, false or an empty string.
extern char** environ;

namespace bench {
namespace {

// The explicit length matters: built from the pointer alone, the string would end at the first
// zero byte and be empty.
const std::string id_bytes("\x00\x00\x00\x02", 4);

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose; getsockname then reads the choice back into address.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

bool wait_for_port(int port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string hex(size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string client_get(std::string_view uri) {
  return id_bytes + "ClientGet\nURI=" + std::string(uri) + "\nHopsToLive=a\nEndMessage\n";
}

std::string client_put_head(std::string_view uri, size_t data_length) {
  return id_bytes + "ClientPut\nURI=" + std::string(uri) + "\nHopsToLive=a\nDataLength=" +
         hex(data_length) + "\nData\n";
}

std::string build_tree() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  // For /a/build/bench/tool this leaves /a/build/bench, and the next line returns /a/build.
  path.resize(path.rfind('/'));         // the program's folder
  return path.substr(0, path.rfind('/'));  // its parent
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path,
            bool errors_too) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Actions run in the order added, so descriptor 1 is already the log when it is copied to 2.
  if (errors_too) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error code, so it is copied to where callers look.
    errno = rc;
    return -1;
  }
  return pid;
}

void stop(pid_t pid) {
  // kill would take 0 or -1 as a group of processes, not one child.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace bench
