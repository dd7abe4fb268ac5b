// Start-up: the command line read into its record, the parser and the usage
// text. The record is filled once on the main thread, before any other
// thread exists; start-up hands its parts to the floors that read them.
#ifndef MURK_MAIN_STARTUP_H
#define MURK_MAIN_STARTUP_H

#include <optional>
#include <string>

// What the command line says, as the program starts without options.
struct command_line {
  // Directory of the running executable, without a trailing "/".
  std::string program_dir;
  // The gateway page: program_dir + "/gateway.html" unless "-g" names one.
  std::string gateway_page_path;
  std::string node_address = "localhost";  // "-n"
  int node_port = 8481;                    // "-p"
  int browse_port = -1;                    // "-b": used only when > 0
  int verbosity = 1;                       // "-v": the mwpLog threshold
  int hops_to_live = 10;                   // "-htl"
  // "-w", else MURKGATE_PASSWORD; default none.
  std::optional<std::string> block_password;
  int single_thread_option = 0;  // "-s": announced at start-up only
  // "-o" and "-t" (set_split_threads): at most this many split-file block
  // fetches run at once, and block threads exist at once.
  int split_working_threads = 8;
  int split_total_threads = 32;
  // "--check": read the configuration and the rule files it names, report
  // every error and exit, without contacting the node.
  bool check_only = false;
};

// Sets program_dir from the executable's path and the default gateway page.
void find_program_dir(command_line* options);

// Fills options from the command line (words from argv[1] on), then hands
// "-o" and "-t" to set_split_threads. An unknown word, "-h" or an option
// without its value prints the usage text and exits 0; "--check", which the
// usage text does not show, is a word it knows. Numbers are read like
// atoi: a word that is not a number gives 0. The "-w" value is copied, then
// overwritten in argv with a mask of its length.
void parse_arguments(int argc, char** argv, command_line* options);

// The environment variable that gives the password without "-w".
constexpr char password_variable[] = "MURKGATE_PASSWORD";
// When password_variable is set: takes it as the block password unless "-w"
// gave one, overwrites its bytes in the process's environment with a mask
// and removes it. Call after parse_arguments.
void read_password_environment(command_line* options);

// Prints the usage text to standard output and exits with status 0.
[[noreturn]] void print_usage();

// split_working_threads := working; split_total_threads := total, but never
// below working.
void set_split_threads(command_line* options, int working, int total);

#endif  // MURK_MAIN_STARTUP_H
