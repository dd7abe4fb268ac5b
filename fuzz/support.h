// What several fuzz targets share: files to hand a loader or the
// configuration reader, and the relay's log kept off the terminal.
#ifndef MURK_FUZZ_SUPPORT_H
#define MURK_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A file named name in a folder made for this process (removed at exit),
// holding bytes. Each write gives the file a modification time of its own,
// a second after the previous write's, so a rule-file loader always sees a
// changed file and reads it again. Returns the file's absolute path.
std::string write_scratch_file(const std::string& name, const uint8_t* bytes, size_t size);

// The folder write_scratch_file writes in (made on first use).
const std::string& scratch_folder();

// The relay's log_stream and the node library's log go nowhere.
void quiet_logs();

// The lines a 512-byte fgets buffer makes of bytes: pieces of at most 511
// bytes, each ending after its line feed when one comes first. A NUL byte
// stays inside its piece, where it ends the piece for text functions.
std::vector<std::string> line_pieces(const uint8_t* bytes, size_t size);

// Traps unless every "<" or ">" in page begins one of the allowed tags, or
// an '<a href="...">' whose target holds no "<", ">" or '"'.
void require_own_markup(std::string_view page, std::initializer_list<std::string_view> tags);

// Traps when the condition does not hold: the fuzzer reports the input.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace fuzz

#endif  // MURK_FUZZ_SUPPORT_H
