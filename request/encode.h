// Escaping text for the relay's pages and filters: HTML text (rule-file
// listings, the status and explanation pages), URL text (the parameters of
// the blocked and untrusted responses' links) and cookie values. Decoding
// is request/decode.h's.
//
// Threads: the tables are constants; every call may run on any thread.
#ifndef MURK_REQUEST_ENCODE_H
#define MURK_REQUEST_ENCODE_H

#include <string>
#include <string_view>

// One replacement text per byte value; an empty text means the byte stands
// for itself (no byte is ever replaced by nothing).
struct encode_table {
  char replacement[256][8];
  const char* operator[](unsigned char byte) const { return replacement[byte]; }
};

// '"' "&quot;", "&" "&amp;", ">" "&gt;", "<" "&lt;"; every other byte itself.
extern const encode_table html_encode_table;
// Letters, digits and "-", "_", ".", "*", "@" themselves; space "+"; every
// other byte "%XX" with upper-case digits.
extern const encode_table url_encode_table;
// Space "+", "," "%2C", ";" "%3B"; every other byte itself.
extern const encode_table cookie_encode_table;

// text with every byte (taken as unsigned) replaced by its table entry.
std::string encode_text(const encode_table& table, std::string_view text);

#endif  // MURK_REQUEST_ENCODE_H
