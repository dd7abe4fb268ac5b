// Hexadecimal numbers as the node and its metadata write them: digits of
// either case, no sign, no "0x". One overflow rule for every reader: a value
// past 64 bits is no value. What a caller makes of a failure is its own.
#ifndef MURK_BASE_HEX_H
#define MURK_BASE_HEX_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The value of one digit (0-9, a-f, A-F), or -1 for any other byte.
int hex_digit(char c);

// How many bytes at the start of text are hexadecimal digits.
size_t hex_prefix_length(std::string_view text);

// The number all of text writes. None when text is empty, holds a byte that
// is not a digit, or the value does not fit 64 bits (leading zeros do not
// count against that).
std::optional<uint64_t> parse_hex(std::string_view text);

}  // namespace base

#endif  // MURK_BASE_HEX_H
