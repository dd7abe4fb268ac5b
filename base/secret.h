// The one text murkgate never prints: the web-blocking password. Every line
// the program writes (console, log, traces) passes through hide_secret, which
// covers each occurrence with a mask of the same length, also where some of
// its bytes are written as %XX escapes (as a browser sends a typed address),
// and covers whatever follows a switch address ("block?" or "noblock?", any
// letter case) to the end of its line, so that a guess one character off the
// password, or the password in a spelling the mask does not know, is not
// shown either.
//
// Threads: set_secret is called once by start-up before any other thread
// runs; hide_secret from any thread afterwards.
#ifndef MURK_BASE_SECRET_H
#define MURK_BASE_SECRET_H

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The byte a mask is made of.
constexpr char secret_mask_byte = '*';

// Remembers text as the secret; an empty text means there is none.
void set_secret(std::string text);

// Covers every occurrence of the secret in the length bytes at data with
// secret_mask_byte, in place: each spelling of it whose bytes are written as
// themselves or as %XX escapes (either case), the whole spelling covered;
// then the bytes after every "block?" (in any letter case, so "noblock?"
// too) up to the next CR or LF or the end, with or without a secret.
// Lengths are kept.
void hide_secret(char* data, size_t length);
// text with every occurrence of the secret masked.
std::string hide_secret(std::string_view text);

}  // namespace base

#endif  // MURK_BASE_SECRET_H
