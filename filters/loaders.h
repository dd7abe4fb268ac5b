// Rule-file loading and the status page builders: the loader table run for
// every connection, the loaded rule-file versions and their release once no
// running connection uses them (the relay's sweep_records says which are in
// use), and the parts of the status page built at start-up.
//
// Threads: everything here runs on the main thread (start-up, then the accept
// loop), except that connection threads read the versions their record
// refers to.
#ifndef MURK_FILTERS_LOADERS_H
#define MURK_FILTERS_LOADERS_H

#include <memory>
#include <optional>
#include <string>

struct connection_state;

// The product logotype of the relay's own pages.
constexpr char product_logotype[] =
    "<b>Internet Q<small>UELL</small><font color=\"#ff0022\"><i><small>SPIRE"
    "</small></i></font></b>";

// One loaded version of one rule file. The current version of a kind has no
// unloader; a superseded one gets its kind's release function and is
// released by release_unused_rule_files once no active connection refers to
// it.
struct rule_file {
  void* contents = nullptr;            // head of the parsed rules
  void (*unloader)(void*) = nullptr;   // set when superseded
  int active = 0;                      // sweep mark: a running connection uses it
  std::optional<std::string> listing;  // HTML listing for the status page
  std::unique_ptr<rule_file> next;     // chain of all versions
};

// A loader checks its file, reloads it when its modification time changed,
// and points csp's reference at the version in force (csp may be null at
// start-up). Returns 0, or -1 after its own message.
using rule_loader = int (*)(connection_state* csp);

// Puts loader in the first free of 8 slots; does nothing when all are taken.
void register_loader(rule_loader loader);
// Runs every registered loader in slot order and returns the OR of results.
int run_loaders(connection_state* csp);

// The release of superseded versions, in two steps on the accept thread:
// mark_rule_file_used for every version an active connection refers to, then
// release_unused_rule_files, which releases each superseded version left
// unmarked and clears every mark. Current versions are never released.
void mark_rule_file_used(rule_file* version);
void release_unused_rule_files();

// Builds the invocation head of the status page from the command-line words,
// the program's own name first.
void build_status_head(int argc, char** argv);
// Records one configuration directive (lower case) and its value for the
// status page; called for every directive line, recognised or not.
void record_config_option(const char* word, const char* value);
// Builds the tail of the status page, once the browser port is bound.
void build_status_tail();

#endif  // MURK_FILTERS_LOADERS_H
