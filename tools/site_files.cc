// The folder walk of murkput -d. It follows symbolic links: sites built by
// documentation tools link their shared scripts and style sheets from
// elsewhere, and a site without them loads its pages but none of their
// scripts. A folder is known by its device and inode, so a link back into a
// folder on the way down is a loop however it is spelt.
#include "tools/site_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace murkput {

namespace {

// A folder on the way from the site's folder down to the one being read.
struct walked_folder {
  dev_t device;
  ino_t inode;
  std::string path;
};

// A folder still to read: its name below the site ("" for the site itself)
// and the folders above it, itself last.
struct pending_folder {
  std::string below;
  std::vector<walked_folder> chain;
};

std::string errno_text(int err) {
  char text[256];
  return strerror_r(err, text, sizeof text);
}

// A name the manifest can hold: a line feed or carriage return would end its
// line, and blanks at either end are trimmed when the manifest is read.
bool fits_manifest(std::string_view name) {
  if (name.find_first_of("\r\n") != std::string_view::npos) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(name.front()) && !blank(name.back());
}

const walked_folder* find_in_chain(const std::vector<walked_folder>& chain,
                                   const struct stat& status) {
  for (const walked_folder& folder : chain) {
    if (folder.device == status.st_dev && folder.inode == status.st_ino) return &folder;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<site_file>> list_site_files(const std::string& folder,
                                                      std::vector<std::string>* notes,
                                                      std::string* error) {
  struct stat top;
  if (::stat(folder.c_str(), &top) != 0) {
    const int err = errno;
    *error = "cannot read folder '" + folder + "': " + errno_text(err);
    return std::nullopt;
  }
  std::vector<site_file> files;
  // Read with a list of folders still to read rather than by recursion: a
  // deep tree must not run the stack out.
  std::vector<pending_folder> pending;
  pending.push_back({"", {{top.st_dev, top.st_ino, folder}}});
  while (!pending.empty()) {
    const pending_folder current = std::move(pending.back());
    pending.pop_back();
    const std::string& dir_path = current.chain.back().path;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
      const int err = errno;
      *error = "cannot read folder '" + dir_path + "': " + errno_text(err);
      return std::nullopt;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, &::closedir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      const std::string name = current.below.empty()
                                   ? std::string(entry_name)
                                   : current.below + "/" + std::string(entry_name);
      const std::string path = dir_path + "/" + std::string(entry_name);
      if (!fits_manifest(name)) {
        *error = "'" + path + "': a name with a line end or blanks at an end cannot go into a manifest";
        return std::nullopt;
      }
      struct stat status;
      if (::stat(path.c_str(), &status) != 0) {
        const int err = errno;
        *error = err == ELOOP ? "symbolic link loop at '" + path + "': " + errno_text(err)
                              : "cannot examine '" + path + "': " + errno_text(err);
        return std::nullopt;
      }
      if (S_ISDIR(status.st_mode)) {
        if (const walked_folder* above = find_in_chain(current.chain, status)) {
          *error = "symbolic link loop: '" + path + "' leads back to the folder '" + above->path +
                   "' it lies in";
          return std::nullopt;
        }
        pending_folder next{name, current.chain};
        next.chain.push_back({status.st_dev, status.st_ino, path});
        pending.push_back(std::move(next));
      } else if (S_ISREG(status.st_mode)) {
        files.push_back({path, name, static_cast<uint64_t>(status.st_size)});
      } else {
        notes->push_back("skipped '" + path + "': not a regular file or folder");
      }
    }
  }
  std::sort(files.begin(), files.end(),
            [](const site_file& a, const site_file& b) { return a.name < b.name; });
  return files;
}

}  // namespace murkput
