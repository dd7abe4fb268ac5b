// One client reading one large key straight from murknode over loopback, to
// show that the node is never the bottleneck of the gateway's benchmarks.
// Starts build/murknode on a free port with a fresh store, inserts the key
// once, then reads it back in rounds, checking the framing and the bytes, and
// prints each round's rate and the median.
//
//   node_get [--size MIB] [--rounds N] [--chunk-size N] [--build DIR]
//
// DIR holds murknode (default: the build tree this program was built in). Everything runs in a temporary folder removed at the end.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/mwp_client.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using murk_test::connect_tcp;

using clock_type = std::chrono::steady_clock;

constexpr char bench_key[] = "KSK@bench-node-get";
constexpr size_t receive_bytes = 4 << 20;

struct options {
  size_t mib = 256;
  int rounds = 5;
  std::string chunk_size = "16384";
  std::string build;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "node_get: %s\n", what.c_str());
  std::exit(1);
}

void send_all(int fd, std::string_view bytes) {
  if (!murk_test::send_all(fd, bytes)) fail("send to murknode failed");
}

// Reads one whole answer of murknode; returns how many payload bytes the
// DataChunk stream carried after DataFound, copying them into `into`
// (checked against `expected` when not empty). Fails on any framing error.
size_t read_key(int fd, std::vector<char>* into, std::string_view expected) {
  murk_test::SocketReader in(fd, receive_bytes);
  std::string reply;
  std::map<std::string, std::string> fields;
  if (!murk_test::read_reply_head(in, &reply, &fields) || reply != "DataFound") {
    fail("expected DataFound, got '" + reply + "'");
  }
  const size_t total = std::strtoull(fields["DataLength"].c_str(), nullptr, 16);
  into->resize(total);
  size_t received = 0;
  while (received < total) {
    size_t length = 0;
    std::string why;
    if (!murk_test::read_chunk_head(in, &length, &why)) {
      fail(why.empty() ? "stream ended early" : why);
    }
    if (length == 0 || received + length > total) fail("bad DataChunk length");
    if (!in.take(length, into->data() + received)) fail("stream ended early");
    received += length;
  }
  if (!expected.empty() && std::memcmp(into->data(), expected.data(), total) != 0) {
    fail("payload differs from what was inserted");
  }
  return received;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc)
      fail("usage: node_get [--size MIB] [--rounds N] [--chunk-size N] [--build DIR]");
    const char* value = argv[++i];
    if (name == "--size") {
      o.mib = std::strtoul(value, nullptr, 10);
    } else if (name == "--rounds") {
      o.rounds = std::atoi(value);
    } else if (name == "--chunk-size") {
      o.chunk_size = value;
    } else if (name == "--build") {
      o.build = value;
    } else {
      fail("unknown option " + std::string(name));
    }
  }
  if (o.mib == 0 || o.rounds <= 0) fail("size and rounds must be positive");
  if (o.build.empty()) o.build = murk_test::build_dir();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("node_get-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const int port = murk_test::free_port();
  if (port < 0) fail("no free port on 127.0.0.1");
  const std::string node = o.build + "/murknode";
  std::unique_ptr<murk_test::Process> process = murk_test::Process::start(
      {node, "-p", std::to_string(port), "-d", (work / "store").string(), "--chunk-size",
       o.chunk_size});
  if (!process) fail("cannot start " + node);
  if (!process->wait_for_output("murknode: ready on", std::chrono::seconds(20))) {
    fail("murknode did not become ready\n" + process->describe());
  }

  std::string data(o.mib << 20, '\0');
  std::mt19937_64 generator(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t word = generator();
    std::memcpy(data.data() + i, &word, 8);
  }
  int fd = connect_tcp(port);
  if (fd < 0) fail("cannot connect to murknode");
  send_all(fd, murk_test::id_bytes + murk_test::put_head(bench_key, data.size()));
  send_all(fd, data);
  char reply[256] = {};
  if (recv(fd, reply, sizeof reply - 1, 0) <= 0 || std::strncmp(reply, "Success\n", 8) != 0) {
    fail(std::string("insert failed: ") + reply);
  }
  close(fd);

  const std::string get = murk_test::id_bytes + murk_test::get_message(bench_key);
  std::vector<char> into;
  std::vector<double> rates;
  std::printf("node_get: %zu MiB key, chunk size %s, %d rounds\n", o.mib, o.chunk_size.c_str(),
              o.rounds);
  for (int round = 0; round < o.rounds; ++round) {
    const auto begin = clock_type::now();
    fd = connect_tcp(port);
    if (fd < 0) fail("cannot connect to murknode");
    send_all(fd, get);
    // The first round also checks every byte; timing it would count memcmp.
    const size_t got = read_key(fd, &into, round == 0 ? std::string_view(data) : "");
    close(fd);
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    const double rate = static_cast<double>(got) / seconds / 1e6;
    std::printf("round %d: %.0f MB/s%s\n", round + 1, rate, round == 0 ? " (verified)" : "");
    if (round > 0 || o.rounds == 1) rates.push_back(rate);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("median: %.0f MB/s\n", rates[rates.size() / 2]);

  process->stop();
  std::filesystem::remove_all(work);
  return 0;
}
