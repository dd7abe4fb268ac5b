// The help page: the README through libcmark, then the anchors put into the
// rendered headings and directive list items. cmark writes a heading as
// "<hN>...</hN>" and a tight list item as "<li><code>...", which is what the
// anchors are put into.
#include "gateway/help.h"

#include <cmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace {

constexpr std::string_view help_head =
    "HTTP/1.0 200 OK\nConnection: close\nContent-Type: text/html; charset=utf-8\n\n"
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>murkgate help</title></head>\n"
    "<body>\n";
constexpr std::string_view help_tail = "</body></html>\n";
constexpr std::string_view missing_readme =
    "HTTP/1.0 404 Page Not Found\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head><title>Gloamer - Page Not Found</title>\n"
    "</head><body>\n"
    "<h1>Page Not Found</h1>\n"
    "<h3>murkgate's README is not installed beside it, nor in share/doc/murkgate</h3>\n"
    "</body></html>\n";

// Anchors of the fixed documentation paths that stand for a section: put
// before that section's heading.
struct anchor_alias {
  const char* alias;
  const char* section;
};
constexpr anchor_alias aliases[] = {
    {"show", "murkgates-pages"},
    {nullptr, nullptr},
};

struct free_text {
  void operator()(char* text) const { std::free(text); }
};

// The text of rendered HTML without its tags, its entities decoded.
std::string text_of(std::string_view html) {
  std::string text;
  bool in_tag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (in_tag) {
      in_tag = c != '>';
    } else if (c == '<') {
      in_tag = true;
    } else if (c == '&') {
      const size_t end = html.find(';', i);
      const std::string_view entity =
          end == std::string_view::npos ? "" : html.substr(i, end - i + 1);
      if (entity == "&amp;") text += '&';
      else if (entity == "&lt;") text += '<';
      else if (entity == "&gt;") text += '>';
      else if (entity == "&quot;") text += '"';
      if (!entity.empty()) i = end;
    } else {
      text += c;
    }
  }
  return text;
}

bool is_directive_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// html with an id on every heading and on the first list item that begins
// with each directive word.
std::string with_anchors(std::string_view html) {
  std::string out;
  std::set<std::string> used;
  auto unique = [&](std::string id) {
    const std::string base = id;
    for (int n = 1; used.count(id) != 0; ++n) id = base + "-" + std::to_string(n);
    used.insert(id);
    return id;
  };
  size_t at = 0;
  while (at < html.size()) {
    const size_t open = html.find('<', at);
    if (open == std::string_view::npos) break;
    out.append(html.substr(at, open - at));
    const std::string_view rest = html.substr(open);
    if (rest.size() > 4 && rest[1] == 'h' && rest[2] >= '1' && rest[2] <= '6' && rest[3] == '>') {
      const std::string close = "</h" + std::string(1, rest[2]) + ">";
      const size_t end = rest.find(close);
      if (end != std::string_view::npos) {
        const std::string id = unique(heading_anchor(text_of(rest.substr(4, end - 4))));
        for (const anchor_alias* a = aliases; a->alias != nullptr; ++a) {
          if (id == a->section) out += "<a id=\"" + unique(a->alias) + "\"></a>\n";
        }
        out += "<h" + std::string(1, rest[2]) + " id=\"" + id + "\">";
        at = open + 4;
        continue;
      }
    }
    // A tight item, or a loose one whose paragraph begins with the code.
    for (const std::string_view item : {std::string_view("<li><code>"),
                                        std::string_view("<li>\n<p><code>")}) {
      if (rest.substr(0, item.size()) != item) continue;
      const size_t end = rest.find("</code>");
      const std::string_view word =
          end == std::string_view::npos ? "" : rest.substr(item.size(), end - item.size());
      bool directive = !word.empty();
      for (const char c : word) directive = directive && is_directive_char(c);
      if (directive && used.count(std::string(word)) == 0) {
        out += "<li id=\"" + unique(std::string(word)) + "\">";
        out += item.substr(4);
        at = open + item.size();
      }
      break;
    }
    if (at > open) continue;
    out += '<';
    at = open + 1;
  }
  out.append(html.substr(at));
  return out;
}

}  // namespace

bool names_help_page(std::string_view path) {
  path = path.substr(0, path.find('?'));
  return path == help_path || path == faq_path || path == manual_path;
}

std::string heading_anchor(std::string_view text) {
  std::string anchor;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') {
      anchor += static_cast<char>(byte - 'A' + 'a');
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
               c == '_') {
      anchor += c;
    } else if (c == ' ' || c == '\t') {
      anchor += '-';
    }
  }
  return anchor;
}

std::string render_help(std::string_view markdown) {
  // Raw HTML in the README is not passed on (the default): the page shows
  // only what Markdown makes.
  const std::unique_ptr<char, free_text> html(
      cmark_markdown_to_html(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  if (!html) return "";
  return with_anchors(html.get());
}

std::optional<std::string> find_readme(const std::string& program_dir) {
  for (const std::string& path :
       {program_dir + "/README.md", program_dir + "/../../share/doc/murkgate/README.md"}) {
    if (std::ifstream(path).good()) return path;
  }
  return std::nullopt;
}

std::string help_answer(const std::optional<std::string>& readme_path) {
  if (!readme_path) return std::string(missing_readme);
  std::ifstream file(*readme_path, std::ios::binary);
  if (!file) return std::string(missing_readme);
  std::ostringstream text;
  text << file.rdbuf();
  std::string page(help_head);
  page += render_help(text.str());
  page += help_tail;
  return page;
}
