// Test support: bytes to send and numbers as the node protocol writes them,
// shared by the unit and end-to-end tests.
#ifndef MURK_TESTS_SUPPORT_TEST_DATA_H
#define MURK_TESTS_SUPPORT_TEST_DATA_H

#include <cstddef>
#include <string>

namespace murk_test {

// size bytes of letters whose value follows their position, so a block or
// range that is shifted, cut or repeated differs from the expected bytes.
std::string file_bytes(size_t size);

// n in lower-case hexadecimal without a prefix, as node messages carry
// lengths and split-file fields carry sizes and block numbers.
std::string hex(size_t n);

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_TEST_DATA_H
