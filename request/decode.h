// The two %-decodings of browser text. The gateway path's: every "%" with two
// characters after it becomes one byte (a digit that is not hexadecimal
// counts 0) and "+" stays. URL text's (the values the relay's explanation
// links bring back): only complete escapes decode, and "+" is a space.
// Every caller decodes through here.
//
// Threads: no state; every call may run on any thread.
#ifndef MURK_REQUEST_DECODE_H
#define MURK_REQUEST_DECODE_H

#include <cstddef>
#include <string>
#include <string_view>

// The gateway path decoded: every "%" followed by two characters becomes the
// byte 16 * hex_digit_value(first) + hex_digit_value(second); a "%" with
// fewer than two characters after it stays as it is; "+" stays. The result
// may hold a NUL byte ("%00", "%zz"), which callers must not let cut the text.
std::string decode_gateway_path(std::string_view path);
// The same decoding in place over a NUL-terminated text; never reads past
// the NUL. Returns the decoded length, which exceeds strlen(text) when an
// escape decoded to a NUL.
size_t unescape_in_place(char* text);
// 0-9 for "0"-"9", 10-15 for "A"-"F" and "a"-"f", 0 for anything else.
int hex_digit_value(char c);

// text with "+" made a space and every "%" followed by two hexadecimal digits
// made the byte they write. A "%" whose two characters are not both digits,
// or that writes 0 ("%00"), stays as it is, and reading goes on right after
// it. Never longer than text.
std::string decode_url_text(std::string_view text);
// The value (0-255) of the two hexadecimal digits text begins with, or 0 when
// either is not a digit (or text is shorter than two characters).
int hex_pair_value(std::string_view text);
// 0-9 for "0"-"9", 10-15 for "a"-"f" and "A"-"F", 0 for any other byte.
int hex_value(char c);

#endif  // MURK_REQUEST_DECODE_H
