// The field splitter and the case-insensitive compares that the whole relay
// uses, plus the lenient decimal reading of ports and debug values.
// All calls are re-entrant and keep no state.
#ifndef MURK_REQUEST_SSPLIT_H
#define MURK_REQUEST_SSPLIT_H

#include <cstddef>

// Splits text in place at any of the delimiter bytes (null: space and tab);
// NUL and line feed end the text, a line feed even when it is a delimiter.
// Fields are stored, in order, into vector, which has room for maximum
// entries and then points into text. skip_empty leaves empty fields out;
// skip_leading moves past leading delimiters first. Returns the number of
// fields stored, or -1 for a null text or when more than maximum fields
// would be stored (vector then holds the first maximum).
int ssplit(char* text, const char* delimiters, char** vector, int maximum,
           bool skip_empty, bool skip_leading);

// 0 when a and b are equal ignoring case; else the difference of the
// lower-cased first differing bytes (a's minus b's, as unsigned bytes).
int strcmp_nocase(const char* a, const char* b);
// As strcmp_nocase over at most n bytes; 0 when n is 0. The walk stops at the
// end of the shorter text, so a pattern shorter than n matches only a text
// that ends where it ends.
int strncmp_nocase(const char* a, const char* b, size_t n);

// Reads a decimal number as far as digits go, after blanks and an optional
// sign: 0 when there are none; saturates at the int range.
int decimal_value(const char* text);

#endif  // MURK_REQUEST_SSPLIT_H
