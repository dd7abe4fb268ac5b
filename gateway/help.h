// The help pages of the status host: the README, rendered from Markdown to
// HTML, with an id on every section heading (its anchor, as "rule-files" for
// "Rule files") and on every item of a list that begins with a directive
// word in code ("logfile"), so that every link of murkgate's pages to a
// section or a directive opens where it points. The same page answers
// /help and the fixed documentation paths /ht/en/iqb2faq.html (anchor
// "show": the section on murkgate's pages) and /ht/en/iqb2man.html (an
// anchor per directive).
//
// Threads: pure functions and one file read; any thread.
#ifndef MURK_GATEWAY_HELP_H
#define MURK_GATEWAY_HELP_H

#include <optional>
#include <string>
#include <string_view>

// The status host's paths (without the leading "/") that the help page
// answers.
constexpr char help_path[] = "help";
constexpr char faq_path[] = "ht/en/iqb2faq.html";
constexpr char manual_path[] = "ht/en/iqb2man.html";

// True when path (without its leading "/", any "?" query ignored) is one of
// the help paths.
bool names_help_page(std::string_view path);

// The anchor of a heading's text: lower case, letters, digits, "-" and "_"
// kept, blanks as "-", everything else dropped ("murkgate's pages" gives
// "murkgates-pages").
std::string heading_anchor(std::string_view text);

// The HTML body of markdown with the anchors described above (and "show"
// before the section "murkgate's pages").
std::string render_help(std::string_view markdown);

// Where the README is: beside the program (a build tree), else where the
// install puts it, PROGRAM_DIR/../../share/doc/murkgate/README.md; none when
// neither is readable. program_dir: the program's folder.
std::optional<std::string> find_readme(const std::string& program_dir);

// The whole answer (head and body) of the help page for the README at
// readme_path, or the 404 page's words when it cannot be read.
std::string help_answer(const std::optional<std::string>& readme_path);

#endif  // MURK_GATEWAY_HELP_H
