/*
 * Reduces an HTML page to readable plain text using patterns and tag replacement, without building
 * a document tree. extract_main_content_text strips comments, scripts and boilerplate, finds
 * likely content elements in what is left and runs html_to_text on them until one holds enough
 * text. html_to_text turns tags into line breaks or spaces, decodes entities and then tidies the
 * result line by line. extract_title works on its own, on the page as given.
 */
#include "tamsu/tools/web_fetch/html.hpp"

#include <array>
#include <utility>
#include <vector>

#include "tamsu/core/text/regex.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "web/markup.hpp"

namespace tamsu::tools::web_fetch::html {

using core::text::Regex;
namespace markup = detail::markup;

namespace {

// The newline is missing from the class on purpose of the callers' line structure: runs of blanks
// shrink to one space, while a line break inside the text survives.
const Regex& space_re() {
  static const Regex& re = *new Regex(R"([ \t\x0B\x0C\r]+)", "valid whitespace regex");
  return re;
}

// Copies in one pass and does not search inserted text again. from must not be empty, or last
// would never advance and the loop would not end.
void replace_all_plain(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, last)) {
    out.append(text, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  out.append(text, last);
  text = std::move(out);
}

}  // namespace

// Only these exact spellings are known; others, such as "&copy;", stay in the text as written.
std::string decode_html_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kEntities{{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&apos;", "'"},
      {"&#39;", "'"},
      {"&#x27;", "'"},
      {"&#x2F;", "/"},
      {"&nbsp;", " "},
      {"&ndash;", "-"},
      {"&mdash;", "--"},
      {"&hellip;", "..."},
  }};
  std::string out(text);
  for (const auto& [entity, replacement] : kEntities) replace_all_plain(out, entity, replacement);
  return out;
}

std::string normalize_whitespace(std::string_view text) { return space_re().replace_all(core::text::trim(text), " "); }

std::string html_to_text(std::string_view html) {
  static const Regex& br_re = *new Regex(R"((?i)<br\s*/?>)", "valid br regex");
  static const Regex& newline_re = *new Regex(R"(\n{3,})", "valid newline regex");

  // The specific tags must go first: the last pass turns whatever tags remain into spaces, and
  // their line breaks would be lost.
  std::string text = br_re.replace_all(html, "\n");
  text = markup::replace_tags(text, markup::Tag::ListItem, "\n- ");
  text = markup::replace_tags(text, markup::Tag::BlockBreak, "\n\n");
  text = markup::replace_tags(text, markup::Tag::Any, " ");
  // Decoded only after the tags are gone, so that "&lt;b&gt;" ends up as the visible text "<b>"
  // and is not removed as a tag.
  text = decode_html_entities(text);
  // The pair goes before the lone "\r"; the other way round, one Windows line end would become two
  // line breaks.
  replace_all_plain(text, "\r\n", "\n");
  replace_all_plain(text, "\r", "\n");

  std::vector<std::string> kept;
  // Lets a run of blank lines through as one: "a", "", " ", "b" is kept as "a", "", "b".
  bool last_empty = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = end == std::string::npos ? std::string_view(text).substr(start)
                                                     : std::string_view(text).substr(start, end - start);
    std::string normalized = normalize_whitespace(line);
    if (!normalized.empty()) {
      kept.push_back(std::move(normalized));
      last_empty = false;
    } else if (!last_empty) {
      kept.emplace_back();
      last_empty = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += kept[i];
  }
  return newline_re.replace_all(core::text::trim(joined), "\n\n");
}

// A missing title and an empty one give the same empty result.
std::optional<std::string> extract_title(std::string_view page) {
  auto m = markup::find_element(page, markup::Element::Title);
  if (!m) return std::nullopt;
  std::string title = decode_html_entities(normalize_whitespace(m->content.of(page)));
  if (title.empty()) return std::nullopt;
  return title;
}

MainContent extract_main_content_text(std::string_view page) {
  using markup::Element;
  std::string cleaned = markup::replace_elements(page, Element::Comment, " ");
  cleaned = markup::replace_elements(cleaned, Element::ScriptStyle, " ");
  cleaned = markup::replace_elements(cleaned, Element::Boilerplate, " ");

  struct Candidate {
    std::optional<markup::ElementMatch> match;
    std::string_view label;
  };
  // Listed from most to least specific, since the first good one wins. The matches refer to
  // positions in cleaned, which must stay unchanged while they are used.
  const std::array<Candidate, 4> candidates{{
      {markup::find_element(cleaned, Element::Main), "main"},
      {markup::find_element(cleaned, Element::Article), "article"},
      {markup::find_contentish(cleaned), "contentish"},
      {markup::find_element(cleaned, Element::Body), "body"},
  }};

  // The whole document is the fallback and also the measure for the candidates.
  MainContent best{html_to_text(cleaned), "document"};
  std::size_t best_len = core::text::char_count(best.text);
  for (const auto& candidate : candidates) {
    if (!candidate.match) continue;
    std::string text = html_to_text(candidate.match->content.of(cleaned));
    std::size_t len = core::text::char_count(text);
    // Body beats the whole document whatever its length, as long as it has text. If an earlier
    // candidate is already the best, body has to pass the length tests below.
    if (candidate.label == "body" && best.source == "document" && !text.empty()) {
      best = MainContent{std::move(text), std::string(candidate.label)};
      best_len = len;
    } else if (len > 40 && len > best_len / 3) {
      // Long enough to stop the search. With 3000 characters in the document, a main element needs
      // more than 1000; one with 900 is passed over as probably not the real content.
      return MainContent{std::move(text), std::string(candidate.label)};
    } else if (len > best_len) {
      // Reached only by texts of at most 40 characters, because a longer one that beats best_len
      // has already returned above.
      best = MainContent{std::move(text), std::string(candidate.label)};
      best_len = len;
    }
  }
  return best;
}

}  // namespace tamsu::tools::web_fetch::html
