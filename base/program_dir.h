// The folder of the running program, where its configuration and pages lie.
#ifndef MURK_BASE_PROGRAM_DIR_H
#define MURK_BASE_PROGRAM_DIR_H

#include <string>

namespace base {

// The folder of the running executable (/proc/self/exe cut at its last "/"),
// without a trailing "/"; "." when the link cannot be read.
std::string program_dir();

}  // namespace base

#endif  // MURK_BASE_PROGRAM_DIR_H
