// The command line: where the program's files lie, the options, and the
// usage text. The start-up sequence itself (handshake with
// retries, then the proxy server) is in main.cc.
#include "main/startup.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/program_dir.h"
#include "base/secret.h"

namespace {

// Shown exactly as written, though three of its defaults differ from the
// program's (verbosity 1, 8 working threads, the gateway page beside the
// program): users and scripts know this text.
constexpr const char* usage_lines[] = {
    "usage: murkgate [-h] [-n nodeAddr] [-p nodePort] [-b browsePort] [-g gatewayfile]\n",
    "-h: display this help\n",
    "-n nodeAddr: address of your murkway 0.4 node, default 'localhost'\n",
    "-p nodePort: MWP port for your murkway 0.4 node, default 8481\n",
    "-b browsePort: the port murkgate listens on for browser http requests, default 8888\n",
    "-htl htlVal:    the HopsToLive value to use for Murkway requests, default 10\n",
    "-g gatewaypath: the pathname of a file to use as the html gateway page, default './gateway.html'\n",
    "-w password:    password for 'http://[no]block?password' URLs which\n",
    "                turn web blocking on or off\n",
    "-v level:       verbosity of logging messages:\n",
    "                0=silent, 1=critical, 2=normal, 3=verbose, 4=debug\n",
    "                default is 2\n",
    "-s:             Run murkgate in single-thread mode\n",
    "-o:             Number of working threads for splitfiles (default: 24)\n",
    "-t:             Number of total threads for splitfiles (default: 32)\n",
};

// The leading decimal integer of a word, 0 when there is none. Unlike atoi
// it cannot overflow: out-of-range values stop at the int limits.
int to_number(const char* word) {
  const long value = std::strtol(word, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The "-o" and "-t" values, held until every word was read.
struct split_counts {
  int working = command_line{}.split_working_threads;
  int total = command_line{}.split_total_threads;
};

// An option handler receives the option's value (null for "-s", which takes
// none), the record being filled and the split counts being collected.
struct option_row {
  const char* name;  // compared exactly, case included
  bool takes_value;
  void (*handler)(const char* value, command_line* options, split_counts* split);
  // The value is a secret: once copied, its bytes on the command line are
  // covered with a mask of the same length, so ps shows no password.
  bool masked = false;
};

using C = command_line;
const option_row option_table[] = {
    {"-s", false, [](const char*, C* o, split_counts*) { o->single_thread_option = 1; }},
    {"-w", true, [](const char* v, C* o, split_counts*) { o->block_password = v; }, true},
    {"-n", true, [](const char* v, C* o, split_counts*) { o->node_address = v; }},
    {"-p", true, [](const char* v, C* o, split_counts*) { o->node_port = to_number(v); }},
    {"-v", true, [](const char* v, C* o, split_counts*) { o->verbosity = to_number(v); }},
    {"-o", true, [](const char* v, C*, split_counts* s) { s->working = to_number(v); }},
    {"-t", true, [](const char* v, C*, split_counts* s) { s->total = to_number(v); }},
    {"-b", true, [](const char* v, C* o, split_counts*) { o->browse_port = to_number(v); }},
    {"-htl", true, [](const char* v, C* o, split_counts*) { o->hops_to_live = to_number(v); }},
    {"-g", true, [](const char* v, C* o, split_counts*) { o->gateway_page_path = v; }},
    {"--check", false, [](const char*, C* o, split_counts*) { o->check_only = true; }},
    {nullptr, false, nullptr},
};

// Covers a text's bytes in place, keeping its length.
void mask_text(char* text) { std::memset(text, base::secret_mask_byte, std::strlen(text)); }

}  // namespace

void find_program_dir(command_line* options) {
  options->program_dir = base::program_dir();
  options->gateway_page_path = options->program_dir + "/gateway.html";
}

void print_usage() {
  for (const char* line : usage_lines) std::fputs(line, stdout);
  std::fflush(stdout);
  std::exit(0);
}

void set_split_threads(command_line* options, int working, int total) {
  options->split_working_threads = working;
  options->split_total_threads = total > working ? total : working;
}

void parse_arguments(int argc, char** argv, command_line* options) {
  split_counts split;
  for (int i = 1; i < argc; ++i) {
    const option_row* row = option_table;
    while (row->name != nullptr && std::strcmp(argv[i], row->name) != 0) ++row;
    if (row->name == nullptr) print_usage();
    const char* value = nullptr;
    if (row->takes_value) {
      if (i + 1 >= argc) print_usage();
      value = argv[++i];
    }
    row->handler(value, options, &split);
    if (row->masked) mask_text(argv[i]);
  }
  set_split_threads(options, split.working, split.total);
}

void read_password_environment(command_line* options) {
  char* value = std::getenv(password_variable);
  if (value == nullptr) return;
  if (!options->block_password) options->block_password = value;
  // unsetenv alone drops the pointer and leaves the bytes, which
  // /proc/PID/environ still shows.
  mask_text(value);
  unsetenv(password_variable);
}
