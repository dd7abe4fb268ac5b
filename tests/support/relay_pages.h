// Test support: texts the relay's own pages share, as its end-to-end tests
// expect them byte for byte. Written out here rather than taken from the
// relay, so a changed page fails the tests.
#ifndef MURK_TESTS_SUPPORT_RELAY_PAGES_H
#define MURK_TESTS_SUPPORT_RELAY_PAGES_H

namespace murk_test {

// The product logotype heading the status, explanation and error pages.
inline constexpr char logotype[] =
    "<b>Internet Q<small>UELL</small><font color=\"#ff0022\"><i><small>SPIRE"
    "</small></i></font></b>";

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_RELAY_PAGES_H
