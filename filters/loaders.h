// Rule-file loading and the status page builders.
#ifndef MURK_FILTERS_LOADERS_H
#define MURK_FILTERS_LOADERS_H

// Builds the invocation head of the status page from the command-line words,
// the program's own name first.
void build_status_head(int argc, char** argv);

#endif  // MURK_FILTERS_LOADERS_H
