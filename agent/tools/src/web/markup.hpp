#pragma once
// The markup patterns of the page readers, matched in time proportional to
// the text. Those patterns hold unbounded spans (`[^>]*`, `.*?`, attribute
// values) that a backtracking engine walks again from every start, so a page
// of unclosed tags costs quadratic time or worse. Here a regex finds only the
// bounded pieces (a tag name, an attribute name, a closing tag) and each span
// is walked once; the matches are exactly those of the whole patterns,
// including which of several attributes a pattern settles on.
//
// Every function takes UTF-8 text; text that is not valid UTF-8 has no match
// (as with the whole patterns).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/text/regex.hpp"

namespace tamsu::tools::detail::markup {

using core::text::Regex;
using core::text::RegexMatch;

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// The element patterns, each `(?is)<name\b[^>]*>(.*?)</name>`-shaped: from
// an opening tag to the first closing tag after it.
enum class Element {
  Title,    // (?is)<title[^>]*>(.*?)</title>
  Comment,  // (?is)<!--.*?-->
  ScriptStyle,  // (?is)<(?:script|style|noscript|svg|canvas|iframe)\b[^>]*>.*?</(?:script|style|noscript|svg|canvas|iframe)>
  Boilerplate,  // (?is)<(?:header|footer|nav|aside|form)\b[^>]*>.*?</(?:header|footer|nav|aside|form)>
  Main,         // (?is)<main\b[^>]*>(.*?)</main>
  Article,      // (?is)<article\b[^>]*>(.*?)</article>
  Body,         // (?is)<body\b[^>]*>(.*?)</body>
  Anchor,       // (?s)<a\b([^>]*)>(.*?)</a>
};

struct ElementMatch {
  Span whole;
  Span attributes;  // between the tag name and the tag's ">" (empty for a comment)
  Span content;     // between the tag's ">" and the closing tag
};

std::optional<ElementMatch> find_element(std::string_view text, Element element);
// Every non-overlapping match, left to right.
std::vector<ElementMatch> find_elements(std::string_view text, Element element);
std::string replace_elements(std::string_view text, Element element, std::string_view replacement);

// The tag patterns, every match replaced.
enum class Tag {
  ListItem,    // (?i)<li\b[^>]*>
  BlockBreak,  // (?i)</(?:p|div|…|h6)>|<(?:p|div|…|h6)\b[^>]*>, the block names of html_to_text
  Any,         // <[^>]+>
};
std::string replace_tags(std::string_view text, Tag tag, std::string_view replacement);

// `(?is)<(?:div|section)\b[^>]*(?:id|class)=['"][^'"]*(?:content|article|main|post|entry|markdown|doc|body|text)[^'"]*['"][^>]*>(.*?)</(?:div|section)>`
std::optional<ElementMatch> find_contentish(std::string_view text);

struct AttributeMatch {
  Span whole;
  Span value;
};

// `(?is)<link\b[^>]*rel=["'][^"']*canonical[^"']*["'][^>]*href=["']([^"']+)["']`
std::optional<AttributeMatch> find_canonical_link(std::string_view text);
// `(?is)<meta\b[^>]*property=["']og:url["'][^>]*content=["']([^"']+)["']`
std::optional<AttributeMatch> find_og_url(std::string_view text);

}  // namespace tamsu::tools::detail::markup
