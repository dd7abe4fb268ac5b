// Streaming one large key (not a split file) from murknode to a client, read
// two ways in alternating rounds: through murkgate as a browser would
// (GET http://murk/KEY), and straight from murknode with a minimal MWP client.
// Prints the rate of every round, the medians and their ratio.
//
//   gateway_stream [--size MIB] [--rounds N] [--chunk BYTES] [--build DIR]
//
// BYTES is murknode's DataChunk size (its default, 16384, when not given).
// DIR holds murknode, murkgate and gateway.html (default: the build tree this
// program was built in). Everything runs on 127.0.0.1 in a
// temporary folder that is removed at the end.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using murk_test::connect_tcp;
using murk_test::send_all;
using murk_test::wait_for_port;

using clock_type = std::chrono::steady_clock;

constexpr char bench_key[] = "KSK@bench-stream";
constexpr size_t io_bytes = 1 << 16;

struct options {
  size_t mib = 256;
  int rounds = 5;
  size_t chunk = 16384;  // murknode's DataChunk payload
  std::string build;
};

// The programs started and the folder made, so a failure leaves nothing
// behind.
std::unique_ptr<murk_test::Process> started[2];
std::string scratch_folder;

void clean_up() {
  for (std::unique_ptr<murk_test::Process>& process : started) process.reset();
  if (!scratch_folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder, ignored);
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gateway_stream: %s\n", what.c_str());
  clean_up();
  std::exit(1);
}

int free_port() {
  const int port = murk_test::free_port();
  if (port < 0) fail("no free port on 127.0.0.1");
  return port;
}

// Starts a program with both its output streams captured.
std::unique_ptr<murk_test::Process> spawn(const std::vector<std::string>& args) {
  std::unique_ptr<murk_test::Process> process = murk_test::Process::start(args);
  if (!process) fail("cannot start " + args[0] + ": " + std::strerror(errno));
  return process;
}

// Inserts size bytes (no metadata) at bench_key.
void put_key(int node_port, size_t size) {
  const int fd = connect_tcp(node_port);
  if (fd < 0) fail("cannot reach murknode");
  if (!send_all(fd, murk_test::id_bytes + murk_test::put_head(bench_key, size))) fail("put header");
  std::string piece(io_bytes, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
  for (size_t sent = 0; sent < size;) {
    const size_t n = std::min(piece.size(), size - sent);
    if (!send_all(fd, std::string_view(piece.data(), n))) fail("put data");
    sent += n;
  }
  murk_test::SocketReader in(fd, io_bytes);
  std::string line;
  if (!in.line(&line) || (line != "Success" && line != "KeyCollision")) {
    fail("murknode refused the key: " + line);
  }
  close(fd);
}

// ClientGet straight from the node; returns the data bytes received.
size_t read_direct(int node_port) {
  const int fd = connect_tcp(node_port);
  if (fd < 0) fail("cannot reach murknode");
  send_all(fd, murk_test::id_bytes + murk_test::get_message(bench_key));
  murk_test::SocketReader in(fd, io_bytes);
  std::string reply;
  std::map<std::string, std::string> fields;
  if (!murk_test::read_reply_head(in, &reply, &fields) || reply != "DataFound") {
    fail("direct: " + reply);
  }
  size_t received = 0;
  size_t length = 0;
  std::string why;
  while (murk_test::read_chunk_head(in, &length, &why) && in.take(length, nullptr)) {
    received += length;
  }
  close(fd);
  return received;
}

// GET through murkgate; returns the body bytes received.
size_t read_through_gateway(int gate_port) {
  const int fd = connect_tcp(gate_port);
  if (fd < 0) fail("cannot reach murkgate");
  send_all(fd, std::string("GET http://murk/") + bench_key + " HTTP/1.0\r\n\r\n");
  murk_test::SocketReader in(fd, io_bytes);
  std::string line;
  while (in.line(&line)) {
    if (line.empty() || line == "\r") break;
  }
  const size_t body = in.drain();
  close(fd);
  return body;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// CPU time (user and system, all threads) pid has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start after
  // its closing parenthesis; utime and stime are the 14th and 15th fields.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "?";
}

options parse(int argc, char** argv) {
  options o;
  o.build = murk_test::build_dir();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--size") o.mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (name == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    else if (name == "--build") o.build = argv[i + 1];
    else if (name == "--chunk") o.chunk = std::strtoul(argv[i + 1], nullptr, 10);
    else fail("usage: gateway_stream [--size MIB] [--rounds N] [--chunk BYTES] [--build DIR]");
  }
  if (o.mib == 0 || o.rounds < 1 || o.chunk == 0) fail("size, rounds and chunk must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  char folder_template[] = "/tmp/gateway-stream-XXXXXX";
  if (mkdtemp(folder_template) == nullptr) fail("mkdtemp");
  const std::string folder = folder_template;
  scratch_folder = folder;
  const size_t size = o.mib << 20;

  const int node_port = free_port();
  started[0] = spawn({o.build + "/murknode", "-p", std::to_string(node_port), "-d",
                      folder + "/store", "-v", "0", "--chunk-size", std::to_string(o.chunk)});
  if (!wait_for_port(node_port, std::chrono::seconds(20))) {
    fail("murknode did not come up\n" + started[0]->describe());
  }
  put_key(node_port, size);

  murk_test::copy_file(o.build + "/murkgate", folder + "/murkgate");
  murk_test::copy_file(o.build + "/gateway.html", folder + "/gateway.html");
  murk_test::write_file(folder + "/.murkgaterc", "");
  const int gate_port = free_port();
  started[1] = spawn({folder + "/murkgate", "-b", std::to_string(gate_port), "-p",
                      std::to_string(node_port), "-n", "127.0.0.1", "-v", "0"});
  const pid_t gate = started[1]->pid();
  if (!wait_for_port(gate_port, std::chrono::seconds(20))) {
    fail("murkgate did not come up\n" + started[1]->describe());
  }

  std::printf("key of %zu MiB in DataChunks of %zu bytes, %d rounds each, alternating "
              "(MB = 10^6 bytes)\n",
              o.mib, o.chunk, o.rounds);
  std::vector<double> direct, gateway;
  double gate_cpu = 0;  // murkgate's CPU seconds over the gateway rounds
  for (int round = 0; round < o.rounds; ++round) {
    for (int way = 0; way < 2; ++way) {
      const double cpu_before = way == 1 ? cpu_seconds(gate) : 0;
      const auto start = clock_type::now();
      const size_t got = way == 0 ? read_direct(node_port) : read_through_gateway(gate_port);
      const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      if (way == 1) gate_cpu += cpu_seconds(gate) - cpu_before;
      if (got != size) {
        fail(std::string(way == 0 ? "direct" : "gateway") + " read " + std::to_string(got) +
             " of " + std::to_string(size) + " bytes");
      }
      const double rate = static_cast<double>(size) / 1e6 / seconds;
      (way == 0 ? direct : gateway).push_back(rate);
      std::printf("round %d %-8s %8.1f MB/s  (%.3f s)\n", round + 1,
                  way == 0 ? "direct" : "murkgate", rate, seconds);
    }
  }
  const double d = median(direct);
  const double g = median(gateway);
  std::printf("median direct   %8.1f MB/s [%.1f-%.1f]\n", d,
              *std::min_element(direct.begin(), direct.end()),
              *std::max_element(direct.begin(), direct.end()));
  std::printf("median murkgate %8.1f MB/s [%.1f-%.1f]\n", g,
              *std::min_element(gateway.begin(), gateway.end()),
              *std::max_element(gateway.begin(), gateway.end()));
  std::printf("ratio murkgate/direct %.2f (goal >= 0.95)\n", g / d);
  // Clock ticks are coarse (10 ms) beside a round: the sum over all rounds.
  std::printf("murkgate CPU %.3f ms per MB (user and system, all rounds)\n",
              gate_cpu * 1e3 / (static_cast<double>(size) / 1e6 * o.rounds));
  std::printf("murkgate peak resident memory:%s\n", peak_memory_kib(gate).c_str());

  clean_up();
  return 0;
}
