#pragma once
// Reduces an HTML page to its main readable text with fixed patterns (no
// parser), and takes its title. Pure functions; every input is UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::tools::web_fetch::html {

// Line breaks for br, list items and block elements, tags dropped, the
// fixed entities decoded, white space normalised line by line, at most one
// empty line in a row.
std::string html_to_text(std::string_view html);

// The first title element's text, normalised and decoded; nothing when absent or empty.
std::optional<std::string> extract_title(std::string_view page);

// Twelve plain replacements in a fixed order (&amp; first, so "&amp;lt;"
// becomes "<"); no other entity is decoded.
std::string decode_html_entities(std::string_view text);

// Trimmed, with runs of ASCII spaces, tabs, vertical tabs, form feeds and
// carriage returns collapsed to one space; line feeds stay.
std::string normalize_whitespace(std::string_view text);

struct MainContent {
  std::string text;
  // "main", "article", "contentish", "body" or "document".
  std::string source;
};

// Comments, scripts and boilerplate removed; the first of main, article, a
// content-like container and body that holds a good share of the page's text.
MainContent extract_main_content_text(std::string_view page);

}  // namespace tamsu::tools::web_fetch::html
