// A load client for murkgate and murknode: many requests at a fixed number of
// concurrent connections, every answer's body compared with the file it
// should carry. Used by tests/load/run and bench/run.
//
//   load_client http --port P (--requests N | --seconds S) [--concurrency C]
//               [--timeout S] URL=FILE...
//   load_client node --port P (--requests N | --seconds S) [--concurrency C]
//               [--timeout S] KEY=FILE...
//   load_client hold --port P --browsers K [--timeout S] URL=FILE...
//
// http: "GET URL HTTP/1.0" through the proxy on 127.0.0.1:P, one connection
// per request, body read to the close; a failure is anything but a 200 whose
// body equals FILE. node: a ClientGet of KEY straight from murknode on P, the
// DataChunk payload (after any metadata) compared with FILE. Requests take
// the targets in turn. Prints one line:
//   requests=N failures=F seconds=T per_second=R
// hold: opens K browser connections, one after another, each sending its
// request; prints "waiting=K" once all are sent, then waits for every answer
// and prints
//   browsers=K failures=F first_answer=T1 last_answer=T2
// (seconds after "waiting"). The first failures are described on standard
// error. Exit status 0 when nothing failed, 1 otherwise, 2 for bad usage.
//
//   load_client idle --port P --browsers K --seconds S
// opens K connections that send nothing, prints "idle=K" once all are
// open, holds them S seconds and closes them.
//
//   load_client free-ports N
// prints N distinct ports that were free on 127.0.0.1, one a line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/mwp_client.h"
#include "tests/support/net.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t receive_bytes = 64 * 1024;
constexpr int failures_shown = 5;

struct target {
  std::string name;  // URL or key
  std::string expected;
};

struct options {
  std::string mode;
  int port = 0;
  long requests = 0;
  double seconds = 0;
  int concurrency = 1;
  int browsers = 0;
  int timeout_s = 30;
  std::vector<target> targets;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: load_client http|node --port P (--requests N | --seconds S)\n"
               "                   [--concurrency C] [--timeout S] TARGET=FILE...\n"
               "       load_client hold --port P --browsers K [--timeout S] URL=FILE...\n"
               "       load_client idle --port P --browsers K --seconds S\n"
               "       load_client free-ports N\n");
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "load_client: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

options parse(int argc, char** argv) {
  if (argc < 2) usage();
  options o;
  o.mode = argv[1];
  if (o.mode != "http" && o.mode != "node" && o.mode != "hold" && o.mode != "idle") usage();
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      if (i + 1 >= argc) usage();
      const char* value = argv[++i];
      if (word == "--port") o.port = std::atoi(value);
      else if (word == "--requests") o.requests = std::atol(value);
      else if (word == "--seconds") o.seconds = std::atof(value);
      else if (word == "--concurrency") o.concurrency = std::atoi(value);
      else if (word == "--browsers") o.browsers = std::atoi(value);
      else if (word == "--timeout") o.timeout_s = std::atoi(value);
      else usage();
      continue;
    }
    const size_t equals = word.rfind('=');
    if (equals == std::string::npos || equals == 0) usage();
    o.targets.push_back({word.substr(0, equals), read_file(word.substr(equals + 1))});
  }
  const bool counted = o.mode == "hold"   ? o.browsers > 0
                       : o.mode == "idle" ? o.browsers > 0 && o.seconds > 0
                                          : (o.requests > 0) != (o.seconds > 0);
  const bool targeted = o.targets.empty() == (o.mode == "idle");
  if (o.port <= 0 || o.concurrency < 1 || o.timeout_s < 1 || !targeted || !counted) {
    usage();
  }
  return o;
}

// Room for thousands of sockets: the soft descriptor limit up to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Failures are counted by everyone and the first few described once.
class failure_log {
 public:
  void add(const std::string& target_name, const std::string& what) {
    const long seen = count_.fetch_add(1) + 1;
    if (seen > failures_shown) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "load_client: %s: %s\n", target_name.c_str(), what.c_str());
  }
  long count() const { return count_.load(); }

 private:
  std::atomic<long> count_{0};
  std::mutex mutex_;
};

// "http://host[:port]/..." gives "host[:port]"; anything else "".
std::string host_of(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  return url.substr(start, url.find('/', start) - start);
}

std::string http_request(const std::string& url) {
  return "GET " + url + " HTTP/1.0\r\nHost: " + host_of(url) +
         "\r\nConnection: close\r\nUser-Agent: load_client\r\n\r\n";
}

// Checks one whole HTTP answer; "" when it is a 200 carrying expected. Header
// lines may end in CR LF or in a bare LF (the gateway's own answers).
std::string check_http(std::string_view answer, const std::string& expected) {
  std::string_view status;
  size_t at = 0;
  size_t body_start = std::string_view::npos;
  while (body_start == std::string_view::npos) {
    const size_t feed = answer.find('\n', at);
    if (feed == std::string_view::npos) break;
    std::string_view text = answer.substr(at, feed - at);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (at == 0) status = text;
    else if (text.empty()) body_start = feed + 1;
    at = feed + 1;
  }
  if (body_start == std::string_view::npos) {
    return answer.empty() ? "closed without an answer"
                          : "no end of header in " + std::to_string(answer.size()) + " bytes";
  }
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(8, 4) != " 200") {
    return "answer " + std::string(status);
  }
  const std::string_view body = answer.substr(body_start);
  if (body.size() != expected.size()) {
    return "body of " + std::to_string(body.size()) + " bytes, not " +
           std::to_string(expected.size());
  }
  if (body != expected) return "body differs";
  return "";
}

void set_receive_timeout(int fd, int seconds) {
  timeval timeout{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Receives to the close into *answer; false on a receive error or timeout.
bool receive_to_close(int fd, std::string* answer) {
  size_t have = 0;
  for (;;) {
    answer->resize(have + receive_bytes);
    const ssize_t got = recv(fd, answer->data() + have, receive_bytes, 0);
    if (got <= 0) {
      answer->resize(have);
      return got == 0;
    }
    have += static_cast<size_t>(got);
  }
}

// One request through the proxy; "" when it succeeded.
std::string one_http(int port, int timeout_s, const target& t, std::string* answer) {
  const int fd = murk_test::connect_tcp(port);
  if (fd < 0) return std::string("connect: ") + std::strerror(errno);
  set_receive_timeout(fd, timeout_s);
  std::string problem;
  if (!murk_test::send_all(fd, http_request(t.name))) {
    problem = "send failed";
  } else if (!receive_to_close(fd, answer)) {
    problem = std::string("receive: ") + std::strerror(errno);
  } else {
    problem = check_http(*answer, t.expected);
  }
  close(fd);
  return problem;
}

// One ClientGet from the node; "" when the payload equals the target's bytes.
std::string one_node_get(int port, int timeout_s, const target& t, std::string* answer) {
  const int fd = murk_test::connect_tcp(port);
  if (fd < 0) return std::string("connect: ") + std::strerror(errno);
  set_receive_timeout(fd, timeout_s);
  const bool sent = murk_test::send_all(fd, murk_test::id_bytes + murk_test::get_message(t.name));
  const bool whole = sent && receive_to_close(fd, answer);
  close(fd);
  if (!whole) return sent ? std::string("receive: ") + std::strerror(errno) : "send failed";

  const murk_test::NodeAnswer got = murk_test::parse_answer(*answer);
  if (got.reply != "DataFound") return "reply " + got.reply;
  if (!got.trouble.empty()) return got.trouble;
  if (got.truncated) return "data stream cut";
  const auto field = got.fields.find("MetadataLength");
  const size_t metadata =
      field == got.fields.end() ? 0 : std::strtoull(field->second.c_str(), nullptr, 16);
  if (got.payload.size() < metadata) return "payload shorter than its metadata";
  if (std::string_view(got.payload).substr(metadata) != t.expected) return "payload differs";
  return "";
}

int run_requests(const options& o) {
  failure_log failures;
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  const auto start = clock_type::now();
  const auto stop_at = start + std::chrono::duration_cast<clock_type::duration>(
                                   std::chrono::duration<double>(o.seconds));
  auto worker = [&] {
    std::string answer;
    for (;;) {
      long index = 0;
      if (o.requests > 0) {
        index = next.fetch_add(1);
        if (index >= o.requests) return;
      } else {
        if (clock_type::now() >= stop_at) return;
        index = next.fetch_add(1);
      }
      const target& t = o.targets[static_cast<size_t>(index) % o.targets.size()];
      const std::string problem = o.mode == "http" ? one_http(o.port, o.timeout_s, t, &answer)
                                                   : one_node_get(o.port, o.timeout_s, t, &answer);
      if (!problem.empty()) failures.add(t.name, problem);
      done.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.concurrency; ++i) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("requests=%ld failures=%ld seconds=%.3f per_second=%.0f\n", done.load(),
              failures.count(), seconds, static_cast<double>(done.load()) / seconds);
  return failures.count() == 0 ? 0 : 1;
}

// Many browsers waiting at once, each on one socket, all read by one poll.
int run_hold(const options& o) {
  failure_log failures;
  struct browser {
    int fd = -1;
    const target* wanted = nullptr;
    std::string answer;
  };
  std::vector<browser> browsers(static_cast<size_t>(o.browsers));
  for (size_t i = 0; i < browsers.size(); ++i) {
    browser& b = browsers[i];
    b.wanted = &o.targets[i % o.targets.size()];
    b.fd = murk_test::connect_tcp(o.port);
    if (b.fd < 0) {
      failures.add(b.wanted->name, std::string("connect: ") + std::strerror(errno));
    } else if (!murk_test::send_all(b.fd, http_request(b.wanted->name))) {
      failures.add(b.wanted->name, "send failed");
      close(b.fd);
      b.fd = -1;
    }
  }
  std::printf("waiting=%d\n", o.browsers);
  std::fflush(stdout);

  const auto start = clock_type::now();
  const auto deadline = start + std::chrono::seconds(o.timeout_s);
  double first = -1;
  double last = -1;
  std::vector<pollfd> polled;
  std::vector<browser*> owners;
  std::vector<char> buffer(receive_bytes);
  for (;;) {
    polled.clear();
    owners.clear();
    for (browser& b : browsers) {
      if (b.fd < 0) continue;
      polled.push_back({b.fd, POLLIN, 0});
      owners.push_back(&b);
    }
    if (polled.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            clock_type::now());
    if (left.count() <= 0) {
      for (browser* b : owners) {
        failures.add(b->wanted->name, "no answer within the time limit");
        close(b->fd);
        b->fd = -1;
      }
      break;
    }
    if (poll(polled.data(), polled.size(), static_cast<int>(left.count())) < 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      browser& b = *owners[i];
      const ssize_t got = recv(b.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        b.answer.append(buffer.data(), static_cast<size_t>(got));
        continue;
      }
      const double at = std::chrono::duration<double>(clock_type::now() - start).count();
      if (first < 0) first = at;
      last = at;
      const std::string problem = got < 0 ? std::string("receive: ") + std::strerror(errno)
                                          : check_http(b.answer, b.wanted->expected);
      if (!problem.empty()) failures.add(b.wanted->name, problem);
      close(b.fd);
      b.fd = -1;
      b.answer = std::string();
    }
  }
  std::printf("browsers=%d failures=%ld first_answer=%.3f last_answer=%.3f\n", o.browsers,
              failures.count(), first, last);
  return failures.count() == 0 ? 0 : 1;
}

}  // namespace

int run_idle(const options& o) {
  std::vector<int> held;
  for (int i = 0; i < o.browsers; ++i) {
    const int fd = murk_test::connect_tcp(o.port);
    if (fd < 0) {
      std::fprintf(stderr, "load_client: connection %d: %s\n", i + 1, std::strerror(errno));
      return 1;
    }
    held.push_back(fd);
  }
  std::printf("idle=%d\n", o.browsers);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  for (int fd : held) close(fd);
  return 0;
}

// Holds every port bound until all are found, so none is given twice.
int print_free_ports(int count) {
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::fprintf(stderr, "load_client: no free port on 127.0.0.1\n");
      return 1;
    }
    held.push_back(fd);
    std::printf("%d\n", ntohs(address.sin_port));
  }
  for (int fd : held) close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "free-ports") {
    const int count = std::atoi(argv[2]);
    if (count < 1) usage();
    return print_free_ports(count);
  }
  const options o = parse(argc, argv);
  raise_descriptor_limit();
  if (o.mode == "hold") return run_hold(o);
  if (o.mode == "idle") return run_idle(o);
  return run_requests(o);
}
