// The key store. A key file is a 24-byte head ("murkkey1", the metadata
// length and the total length as 8 big-endian bytes each), the key's bytes,
// and the canonical URI to the end of the file: a CHK's name is known only
// once all its bytes have passed, so the name goes last.
#include "node/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "node/keys.h"
#include "node/log.h"

namespace murknode {

namespace {

constexpr std::string_view file_magic = "murkkey1";
constexpr size_t head_bytes = 24;
constexpr std::string_view temp_prefix = "tmp-";
// Longest URI a key file may carry: the node reads no line longer than this.
constexpr uint64_t max_uri_bytes = 64 * 1024;

// Numbers temporary files within this process; any thread takes the next.
std::atomic<uint64_t> temp_counter{0};

// The highest byte goes first: the shift runs from 56 down to 0, so 258 becomes six zero bytes,
// then 1, then 2. get_be64 undoes this on a host of either byte order.
void put_be64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

uint64_t get_be64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

// One write may take only part of the bytes, so the loop advances by what was taken and tries
// again. On -1 errno is still that of the failed write.
int write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    bytes += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

// Uses pread, so the descriptor's own position stays put. End of file before length bytes is a
// failure too, and errno then says nothing about the cause.
bool read_all_at(int fd, char* bytes, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, bytes, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// mkdir -p: creates each missing folder of path. 0, or -1 with errno set.
int make_folders(const std::string& path) {
  // For "/a/b" the parts are "/a" and then "/a/b": searching from index 1 skips the leading slash,
  // and the last round, with slash at npos, takes the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return -1;
    }
    if (slash == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file as well, so the loop alone does not prove that path is a
  // folder. errno is set by hand because the caller builds its message from it.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// "tmp-PID-N" files whose process has ended are what a crash leaves behind.
void remove_stale_temporaries(int dir_fd) {
  // closedir also closes the descriptor beneath the listing, so the listing gets a duplicate and
  // the store keeps its own dir_fd.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, temp_prefix.size()) != temp_prefix) continue;
    const long pid = std::strtol(entry->d_name + temp_prefix.size(), nullptr, 10);
    // This process's own PID counts as ended: open runs the cleanup before its store exists, so
    // such a file is taken as left by an earlier process with the same number. Values of 0 or less
    // are caught before kill, which would read them as process groups. A kill refused with EPERM
    // means the process lives, so only ESRCH counts.
    const bool ended = pid <= 0 || pid == ::getpid() ||
                       (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (ended) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

key_writer::key_writer(const key_store* store, std::string path, base::unique_fd file,
                       uint64_t total_bytes)
    : store_(store), path_(std::move(path)), file_(std::move(file)), total_bytes_(total_bytes) {}

key_writer::~key_writer() {
  // committed_ is still false after commit returned exists or failed, so the temporary file goes
  // away here in those cases too.
  if (!committed_) ::unlink(path_.c_str());
}

int key_writer::append(const char* bytes, size_t length) {
  if (write_all(file_.get(), bytes, length) != 0) return -1;
  written_ += length;
  return 0;
}

commit_result key_writer::commit(std::string_view canonical, std::string* error) {
  // written_ counts only what append took, not the head, so it compares directly with the
  // announced total: 999 bytes of 1000 are refused before the URI is added.
  if (committed_ || written_ != total_bytes_) {
    *error = "key incomplete";
    return commit_result::failed;
  }
  // The URI completes the file, and the data is synced before link gives it its final name. With
  // the sync after the link, a crash could leave a key's name on a file whose bytes never reached
  // the disk.
  if (write_all(file_.get(), canonical.data(), canonical.size()) != 0 ||
      ::fdatasync(file_.get()) != 0) {
    const int err = errno;
    *error = error_text(err);
    return commit_result::failed;
  }
  file_.reset();
  // link() never replaces an existing name: the first complete insert of a
  // key wins and every later one is a collision, even when two race.
  const std::string target = store_->key_path(canonical);
  if (::link(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return commit_result::exists;
    *error = error_text(err);
    return commit_result::failed;
  }
  // From here the key has two names for one file, so dropping the temporary one leaves the key
  // intact. The folder is synced last, to make the new entry itself durable.
  committed_ = true;
  ::unlink(path_.c_str());
  ::fsync(store_->dir_fd_.get());
  return commit_result::stored;
}

key_store::key_store(std::string dir, base::unique_fd dir_fd)
    : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)) {}

std::unique_ptr<key_store> key_store::open(const std::string& dir, std::string* error) {
  if (make_folders(dir) != 0) {
    const int err = errno;
    *error = "cannot create store folder " + dir + ": " + error_text(err);
    return nullptr;
  }
  base::unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    const int err = errno;
    *error = "cannot use store folder " + dir + ": " + error_text(err);
    return nullptr;
  }
  remove_stale_temporaries(dir_fd.get());
  return std::make_unique<key_store>(dir, std::move(dir_fd));
}

// The leading "k" keeps key files apart from "tmp-" names, so the cleanup in open never matches a
// stored key.
std::string key_store::key_path(std::string_view canonical) const {
  return dir_ + "/k" + sha256_hex(canonical);
}

lookup_result key_store::lookup(std::string_view canonical, stored_key* key) const {
  const std::string path = key_path(canonical);
  base::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    const int err = errno;
    if (err == ENOENT) return lookup_result::not_found;
    node_log(log_errors, "cannot open key file %s: %s", path.c_str(), error_text(err).c_str());
    return lookup_result::failed;
  }
  struct stat status {};
  unsigned char head[head_bytes];
  if (::fstat(file.get(), &status) != 0 ||
      !read_all_at(file.get(), reinterpret_cast<char*>(head), head_bytes, 0)) {
    node_log(log_errors, "cannot read key file %s", path.c_str());
    return lookup_result::damaged;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  const uint64_t metadata = get_be64(head + 8);
  const uint64_t total = get_be64(head + 16);
  // The order matters: the head was read in full, so size is at least 24, and total is checked
  // against the rest before it is subtracted, so nothing wraps below zero. With a total of 1000
  // and a 50-byte URI, only a file of exactly 1074 bytes passes.
  const bool sane = std::memcmp(head, file_magic.data(), file_magic.size()) == 0 &&
                    metadata <= total && total <= size - head_bytes &&
                    size - head_bytes - total == canonical.size() &&
                    canonical.size() <= max_uri_bytes;
  std::string name(canonical.size(), '\0');
  if (!sane || !read_all_at(file.get(), name.data(), name.size(), head_bytes + total) ||
      name != canonical) {
    node_log(log_errors, "key file %s is damaged", path.c_str());
    return lookup_result::damaged;
  }
  // *key is filled only on this path; every other result leaves it untouched. The file now belongs
  // to the caller.
  key->file = std::move(file);
  key->metadata_bytes = metadata;
  key->total_bytes = total;
  key->offset = head_bytes;
  return lookup_result::found;
}

// Looks only for the file name, so a damaged key file counts as present here although lookup would
// report it damaged.
bool key_store::contains(std::string_view canonical) const {
  return ::access(key_path(canonical).c_str(), F_OK) == 0;
}

std::unique_ptr<key_writer> key_store::begin_key(uint64_t metadata_bytes, uint64_t total_bytes,
                                                 std::string* error) const {
  const std::string path = dir_ + "/" + std::string(temp_prefix) + std::to_string(::getpid()) +
                           "-" + std::to_string(temp_counter.fetch_add(1));
  // O_EXCL makes a leftover file of the same name an error instead of writing into it.
  base::unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) {
    const int err = errno;
    *error = "cannot create " + path + ": " + error_text(err);
    return nullptr;
  }
  // The writer takes over the file before the head is written, so a failure below destroys it and
  // its destructor removes the temporary file.
  auto writer = std::make_unique<key_writer>(this, path, std::move(file), total_bytes);
  unsigned char head[head_bytes];
  std::memcpy(head, file_magic.data(), file_magic.size());
  put_be64(head + 8, metadata_bytes);
  put_be64(head + 16, total_bytes);
  if (write_all(writer->file_.get(), reinterpret_cast<const char*>(head), head_bytes) != 0) {
    const int err = errno;
    *error = "cannot write " + path + ": " + error_text(err);
    return nullptr;
  }
  return writer;
}

}  // namespace murknode
