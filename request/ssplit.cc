// Field splitting, case-insensitive compares and lenient decimal numbers.
#include "request/ssplit.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

}  // namespace

int ssplit(char* text, const char* delimiters, char** vector, int maximum,
           bool skip_empty, bool skip_leading) {
  if (text == nullptr) return -1;
  if (delimiters == nullptr) delimiters = " \t";
  enum : unsigned char { ordinary = 0, separator = 1, end_mark = 2 };
  unsigned char kind[256] = {};
  for (const char* d = delimiters; *d != '\0'; ++d) {
    kind[static_cast<unsigned char>(*d)] = separator;
  }
  kind[0] = end_mark;
  kind[static_cast<unsigned char>('\n')] = end_mark;

  char* p = text;
  if (skip_leading) {
    while (kind[static_cast<unsigned char>(*p)] == separator) ++p;
  }
  int count = 0;
  bool too_many = false;
  for (;;) {
    char* field = p;
    while (kind[static_cast<unsigned char>(*p)] == ordinary) ++p;
    const bool at_end = kind[static_cast<unsigned char>(*p)] == end_mark;
    *p = '\0';
    if (!skip_empty || *field != '\0') {
      if (count < maximum) {
        vector[count] = field;
      } else {
        too_many = true;
      }
      ++count;
    }
    if (at_end) break;
    ++p;
  }
  return too_many ? -1 : count;
}

int strcmp_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (*a != *b && lower(*a) != lower(*b)) break;
  }
  return lower(*a) - lower(*b);
}

int strncmp_nocase(const char* a, const char* b, size_t n) {
  if (n == 0) return 0;
  for (; n > 1 && *a != '\0' && *b != '\0'; ++a, ++b, --n) {
    if (*a != *b && lower(*a) != lower(*b)) break;
  }
  return lower(*a) - lower(*b);
}

int decimal_value(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value <= static_cast<long long>(INT_MAX) + 1) {
      value = value * 10 + (*text - '0');
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
