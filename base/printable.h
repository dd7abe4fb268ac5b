// Outside text made fit for one line of a console or log: control bytes are
// shown as "?", so a peer cannot write terminal escapes or fake lines. Cutting
// the text to a length is the caller's choice.
#ifndef MURK_BASE_PRINTABLE_H
#define MURK_BASE_PRINTABLE_H

#include <string>
#include <string_view>

namespace base {

// True for the bytes below 0x20 and for 0x7f.
bool is_control_byte(char c);

// text with every control byte replaced by "?"; other bytes (UTF-8
// included) unchanged.
std::string printable(std::string_view text);

}  // namespace base

#endif  // MURK_BASE_PRINTABLE_H
