// Keys named by a gateway path: the longest key the gateway opens, and the
// rewrite that makes a map key's site a "//" path. Pure functions; any thread.
#ifndef MURK_GATEWAY_MAP_KEY_H
#define MURK_GATEWAY_MAP_KEY_H

#include <cstddef>
#include <string>

// A key of more characters is refused rather than cut: a cut key is a
// different key.
constexpr size_t gateway_key_limit = 511;

// Makes the site part of a map key a "//" path: "MSK@SSK@k/site/page" becomes
// "MSK@SSK@k/site//page" and "MSK@SSK@k/site/" becomes "MSK@SSK@k/site//";
// other keys stay. Returns 0, or -1 (key unchanged) when the rewrite would
// not fit: more than 255 characters after the site's "/", or a result longer
// than gateway_key_limit characters.
int map_key_rewrite(std::string& key);

#endif  // MURK_GATEWAY_MAP_KEY_H
