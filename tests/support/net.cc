// Test support: loopback sockets, raw exchanges and the scripted peer.
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace murk_test {

// host (IPv4 or IPv6 text) at port as a socket address; false when host is
// neither.
static bool socket_address(const std::string& host, int port, sockaddr_storage* address,
                           socklen_t* length) {
  *address = sockaddr_storage{};
  // Both pointers view the same zeroed storage, so whichever family parses fills it in place and
  // leaves its unused fields zero.
  auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
  auto* in4 = reinterpret_cast<sockaddr_in*>(address);
  // inet_pton takes numeric text only, so a name such as "localhost" fails both parses and is
  // never looked up.
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *in4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *in6;
    return true;
  }
  return false;
}

// A socket of host's family bound to host:port, or -1; with reuse, even
// while connections of an earlier socket there linger.
static int bound_socket(const std::string& host, int port, bool reuse = false) {
  sockaddr_storage address;
  socklen_t length;
  if (!socket_address(host, port, &address, &length)) return -1;
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Has to come before bind, which is where the kernel checks for leftovers of an earlier socket
  // on the port.
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 address is that address alone, never IPv4 as well.
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool can_bind(const std::string& host, int port) {
  // Bound without reuse, so a port with lingering connections counts as taken here although
  // listen_on could still have it.
  const int fd = bound_socket(host, port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

int listen_on(const std::string& host, int port, int backlog) {
  const int fd = bound_socket(host, port, true);
  // A failed bind skips the listen and falls through to return -1; a failed listen has a
  // descriptor to close first.
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// With backlog 0 Linux still queues one finished connection. The filler takes that place, and its
// connect succeeds without an accept because the kernel completes the handshake itself.
SilentListener::SilentListener(const std::string& host, int port)
    : listener_(listen_on(host, port, 0)) {
  if (listener_ < 0) return;
  filler_ = connect_tcp(port_of(listener_), host);
  // Queued: the listener reads as ready once the connection is in its queue.
  pollfd queued{listener_, POLLIN, 0};
  // Waits up to 5 s, since connect can return on the client's side before the listener's queue
  // holds the connection.
  ready_ = filler_ >= 0 && poll(&queued, 1, 5000) == 1;
}

SilentListener::~SilentListener() {
  if (filler_ >= 0) close(filler_);
  if (listener_ >= 0) close(listener_);
}

int SilentListener::port() const { return listener_ < 0 ? 0 : port_of(listener_); }

int free_port(const std::string& host) {
  // Below the kernel's ephemeral range: the ports it hands to every outgoing
  // connection and to every listener on port 0 (other tests' servers among
  // them) come from that range, so one of them could take a port picked
  // there before our program binds it.
  int lowest_ephemeral = 32768;
  // The file holds the lowest and highest port, and only the first is read. If it cannot be
  // opened, the 32768 above stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowest_ephemeral;
  constexpr int first = 10000;
  // Picks only where at least 1000 ports lie below the range. With 32768 the draw is from 10000 to
  // 32767; with a range starting at 1024 the kernel picks instead.
  if (lowest_ephemeral > first + 1000) {
    // The process and thread ids are mixed into the seed so that tests running side by side draw
    // different ports.
    thread_local std::mt19937 random(static_cast<unsigned>(
        std::random_device()() ^ static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))));
    std::uniform_int_distribution<int> pick(first, lowest_ephemeral - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = pick(random);
      if (can_bind(host, port)) return port;
    }
  }
  // Port 0 lets the kernel choose. The socket is closed again before returning, so the port is not
  // reserved for the caller.
  const int fd = bound_socket(host, 0);
  if (fd < 0) return -1;
  const int port = port_of(fd);
  close(fd);
  return port;
}

// The inodes of the IPv4 TCP sockets listening on port, asked of the kernel
// over sock_diag: only listening sockets come back, where /proc/net/tcp
// lists every connection of the machine (tens of thousands on a busy one).
// False when the kernel could not be asked.
static bool listening_inodes(int port, std::vector<std::string>* sockets) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns every socket that matches the request, as a series of messages closed by
  // NLMSG_DONE.
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a mask with one bit per TCP state; listening is state 10, so bit 10 is set.
  ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
  if (send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    close(fd);
    return false;
  }
  bool complete = false;
  std::vector<char> buffer(65536);
  while (!complete) {
    // One datagram can carry several messages, and a long dump spans several datagrams, so reading
    // goes on until NLMSG_DONE.
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t at = 0;
    const size_t size = static_cast<size_t>(n);
    while (at + sizeof(nlmsghdr) <= size) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      // A length below the header's size would keep the walk from advancing properly, and one past
      // the received bytes would read beyond them.
      if (header->nlmsg_len < sizeof(nlmsghdr) || at + header->nlmsg_len > size) break;
      if (header->nlmsg_type == NLMSG_DONE) {
        complete = true;
        break;
      }
      // Leaves at on the error message, which is how the check after this loop tells an error from
      // a datagram read to its end.
      if (header->nlmsg_type == NLMSG_ERROR) break;
      const auto* socket_entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (ntohs(socket_entry->id.idiag_sport) == port) {
        // Spelled as the link text under /proc/PID/fd, so listens_on can compare the two as
        // strings.
        sockets->push_back("socket:[" + std::to_string(socket_entry->idiag_inode) + "]");
      }
      // Messages start on 4-byte boundaries: one of 74 bytes puts the next 76 further on.
      at += NLMSG_ALIGN(header->nlmsg_len);
    }
    if (at + sizeof(nlmsghdr) <= size && !complete) break;  // an error or a torn reply
  }
  close(fd);
  return complete;
}

bool listens_on(int pid, int port) {
  // Works in two steps: port to the inodes of its listening sockets, then a search for one of
  // those inodes among the process's open descriptors.
  std::vector<std::string> sockets;
  if (!listening_inodes(port, &sockets)) {
    // /proc/net/tcp: "sl local_address rem_address st ... uid timeout inode",
    // addresses as hex "ADDR:PORT", state 0A for listening.
    sockets.clear();
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) {
        sockets.push_back("socket:[" + inode + "]");
      }
    }
  }
  if (sockets.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(folder.c_str());
  // Also the way out when the process has ended or its descriptors may not be read by this user.
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // The entries "." and ".." are no links, so readlink fails on them and they are passed over.
    if (n <= 0) continue;
    const std::string name(target, static_cast<size_t>(n));
    if (std::find(sockets.begin(), sockets.end(), name) != sockets.end()) found = true;
  }
  closedir(listing);
  return found;
}

int connect_tcp(int port, const std::string& host) {
  sockaddr_storage address;
  socklen_t length;
  if (!socket_address(host, port, &address, &length)) return -1;
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout,
                   const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The probe is a real connection: a ScriptedPeer on this port counts it and runs its handler
    // for it. One attempt is made even with a zero timeout.
    const int fd = connect_tcp(port, host);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process. A partial send is continued from where it stopped.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for readability until the deadline; false on timeout.
static bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each turn, so interrupted polls do not stretch the wait. Under a
    // millisecond left rounds down to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    // A hangup or an error also counts as readable; the caller's recv then reports it without
    // blocking.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::string recv_until_close(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole read, not each piece. The result does not tell a timeout from a
  // close.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  std::vector<char> buffer(65536);
  while (readable(fd, deadline)) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer.data(), static_cast<size_t>(n));
  }
  return all;
}

std::string recv_exactly(int fd, size_t want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  std::vector<char> buffer(65536);
  while (all.size() < want && readable(fd, deadline)) {
    // Never asks for more than is still wanted, so later bytes stay in the socket for the next
    // read. For 70000 bytes the requests are at most 65536 and then what remains.
    const size_t room = std::min(buffer.size(), want - all.size());
    const ssize_t n = recv(fd, buffer.data(), room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer.data(), static_cast<size_t>(n));
  }
  return all;
}

std::string recv_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char c = 0;
  while (readable(fd, deadline)) {
    // Read byte by byte so that nothing after the line is taken from the socket.
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::string recv_until(int fd, std::string_view end, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  char piece[4096];
  // Searches all that has come, not just the last piece, so an end split across two pieces is
  // found.
  while (all.find(end) == std::string::npos && readable(fd, deadline)) {
    const ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(piece, static_cast<size_t>(n));
  }
  return all;
}

SocketReader::SocketReader(int fd, size_t buffer_bytes) : fd_(fd), buffer_(buffer_bytes) {}

// Overwrites the buffer from its start, so it may be called only when at_ equals end_. On failure
// both stay as they were and the buffer still reads as used up.
bool SocketReader::fill() {
  for (;;) {
    const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

bool SocketReader::line(std::string* text) {
  text->clear();
  for (;;) {
    // When the stream ends inside a line, text keeps the unfinished part although the result is
    // false.
    if (at_ == end_ && !fill()) return false;
    const char* start = buffer_.data() + at_;
    const void* feed = std::memchr(start, '\n', end_ - at_);
    if (feed != nullptr) {
      const char* stop = static_cast<const char*>(feed);
      text->append(start, stop);
      // Steps over the newline too: with "ab\ncd" in the buffer, text gets "ab" and at_ becomes 3,
      // at the "c".
      at_ += static_cast<size_t>(stop - start) + 1;
      return true;
    }
    // The line runs past the buffer, so its beginning is saved before fill overwrites it.
    text->append(start, end_ - at_);
    at_ = end_;
  }
}

bool SocketReader::take(size_t n, char* into) {
  while (n > 0) {
    // On a false return, the bytes taken so far are already in into and are not given back.
    if (at_ == end_ && !fill()) return false;
    const size_t piece = std::min(n, end_ - at_);
    if (into != nullptr) {
      std::memcpy(into, buffer_.data() + at_, piece);
      into += piece;
    }
    at_ += piece;
    n -= piece;
  }
  return true;
}

size_t SocketReader::drain() {
  // Starts with what earlier reads left in the buffer. After each fill, end_ is the number of
  // bytes that just came.
  size_t total = end_ - at_;
  at_ = end_;
  while (fill()) {
    total += end_;
    at_ = end_;
  }
  return total;
}

std::string http_exchange(int port, std::string_view request,
                          std::chrono::milliseconds timeout,
                          const std::string& host) {
  const int fd = connect_tcp(port, host);
  if (fd < 0) return "";
  // The result is not looked at: a server may answer before it has taken the whole request, and
  // that answer is still read.
  send_all(fd, request);
  std::string answer = recv_until_close(fd, timeout);
  close(fd);
  return answer;
}

ScriptedPeer::ScriptedPeer(Handler handler, const std::string& host, int port,
                           Serving serving)
    : handler_(std::move(handler)), serving_(serving) {
  listen_fd_ = listen_on(host, port, 64);
  if (listen_fd_ < 0) return;
  port_ = port_of(listen_fd_);
  // Started last, because accept_loop reads the listening socket as soon as it runs. Without a
  // listener there is no thread, and the destructor returns early.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  if (listen_fd_ < 0) return;
  // Set before the shutdown, so the loop sees it when the shutdown wakes its poll.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the socket is closed, so the loop never polls a descriptor number that may have
  // been reused. From here on no new handler can start, and active_ only falls.
  acceptor_.join();
  close(listen_fd_);
  std::unique_lock<std::mutex> hold(ended_mutex_);
  ended_.wait(hold, [this] { return active_.load() == 0; });
}

void ScriptedPeer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ regularly even when no client comes.
    const int r = poll(&p, 1, 100);
    if (stopping_) return;
    if (r <= 0) continue;
    // Counted before the accept takes it off the queue, so that idle()
    // never misses a connection between the two.
    ++active_;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      count_out();
      if (stopping_) return;
      continue;
    }
    // Numbered here on the one accepting thread, so indexes follow the order of acceptance, from
    // 0, even when handlers overlap.
    const int index = connections_++;
    if (serving_ == Serving::in_turn) {
      serve(fd, index);
    } else {
      // The detached thread uses this, which stays valid because the destructor waits for active_
      // to reach 0.
      std::thread([this, fd, index] { serve(fd, index); }).detach();
    }
  }
}

void ScriptedPeer::serve(int fd, int index) {
  // The handler must leave fd open: it is closed here, before the count drops, so a connection no
  // longer active is already closed.
  handler_(fd, index);
  close(fd);
  count_out();
}

void ScriptedPeer::count_out() {
  // Held through the notify: otherwise the destructor could see 0 and destroy ended_ while this
  // thread is still using it.
  std::lock_guard<std::mutex> hold(ended_mutex_);
  --active_;
  ended_.notify_all();
}

bool ScriptedPeer::idle() const {
  if (listen_fd_ < 0) return true;
  if (active_.load() != 0) return false;
  pollfd waiting{listen_fd_, POLLIN, 0};
  return poll(&waiting, 1, 0) == 0;
}

}  // namespace murk_test
