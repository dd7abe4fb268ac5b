// The files of a folder that murkput -d puts as a site: every regular file
// under it, symbolic links followed wherever they point (as a copy that
// dereferences them would), each named by its path below the folder. Reading
// the files and inserting them is murkput's.
#ifndef MURK_TOOLS_SITE_FILES_H
#define MURK_TOOLS_SITE_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murkput {

// One file of a site: its path on disk (through the links as found), its
// name in the manifest ("css/site.css") and its size when listed.
struct site_file {
  std::string path;
  std::string name;
  uint64_t size = 0;
};

// Every regular file under folder, sorted by name. A link to a file is that
// file; a link to a folder is walked like a folder of its own. What is
// neither (a socket, a device) is skipped with a line in *notes. None, with
// the reason in *error, when a folder cannot be read, an entry cannot be
// examined (a dangling link names its path), a link leads back into a folder
// it lies in (a loop: the link and the folder are named), or a name cannot go
// into a manifest.
std::optional<std::vector<site_file>> list_site_files(const std::string& folder,
                                                      std::vector<std::string>* notes,
                                                      std::string* error);

}  // namespace murkput

#endif  // MURK_TOOLS_SITE_FILES_H
