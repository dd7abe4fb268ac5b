// Start-up: the command-line settings, their parser and the usage text.
// The settings are written only by start-up on the main thread, before any
// other thread exists, and are read-only afterwards.
#ifndef MURK_MAIN_STARTUP_H
#define MURK_MAIN_STARTUP_H

#include <optional>
#include <string>

// Directory of the running executable, without a trailing "/".
extern std::string program_dir;
// The gateway page: program_dir + "/gateway.html" unless "-g" names one.
extern std::string gateway_page_path;
extern std::string node_address;  // "-n", default "localhost"
extern int node_port;             // "-p", default 8481
extern int browse_port;           // "-b", default -1: used only when > 0
extern int verbosity;             // "-v", default 1: the mwpLog threshold
extern int hops_to_live;          // "-htl", default 10
// "-w", else MURKGATE_PASSWORD; default none.
extern std::optional<std::string> block_password;
extern int single_thread_option;  // "-s": announced at start-up only

// Sets program_dir from the executable's path and the default gateway page.
void find_program_dir();

// Fills the settings from the command line (words from argv[1] on), then
// hands "-o" and "-t" to set_split_threads. An unknown word, "-h" or an option
// without its value prints the usage text and exits 0. Numbers are read like
// atoi: a word that is not a number gives 0. The "-w" value is copied, then
// overwritten in argv with a mask of its length.
void parse_arguments(int argc, char** argv);

// The environment variable that gives the password without "-w".
constexpr char password_variable[] = "MURKGATE_PASSWORD";
// When password_variable is set: takes it as block_password unless "-w" gave
// one, overwrites its bytes in the process's environment with a mask and
// removes it. Call after parse_arguments.
void read_password_environment();

// Prints the usage text to standard output and exits with status 0.
[[noreturn]] void print_usage();

// split_working_threads := working; split_total_threads := total, but never
// below working.
void set_split_threads(int working, int total);

#endif  // MURK_MAIN_STARTUP_H
