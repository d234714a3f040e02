#include "web/markup.hpp"

#include <algorithm>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::detail::markup {

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::size_t next_quote(std::string_view text, std::size_t from) { return text.find_first_of("'\"", from); }

// A bounded search inside text[0, end): for patterns that cannot run past
// `end` anyway (they hold no ">" and no assertion at their end).
std::optional<RegexMatch> find_before(const Regex& re, std::string_view text, std::size_t from, std::size_t end) {
  return re.find(text.substr(0, end), from);
}

// The first match of a closing pattern at or after a position. Remembers
// where none is left, so repeated failed searches stay linear together.
class ClosingSearch {
 public:
  ClosingSearch(std::string_view text, const Regex& re) : text_(text), re_(re), none_from_(text.size() + 1) {}

  std::optional<RegexMatch> first_at(std::size_t from) {
    if (from >= none_from_) return std::nullopt;
    // A match that starts before none_from_ ends within a few bytes of it.
    std::size_t limit = none_from_ > text_.size() ? text_.size() : std::min(text_.size(), none_from_ + kLongestMatch);
    auto m = re_.find(text_.substr(0, limit), from);
    if (!m) none_from_ = from;
    return m;
  }

 private:
  static constexpr std::size_t kLongestMatch = 64;
  std::string_view text_;
  const Regex& re_;
  std::size_t none_from_;
};

// The opening quotes of every match of `attribute` (which ends with a quote)
// inside text[from, end).
std::vector<std::size_t> attribute_quotes(const Regex& attribute, std::string_view text, std::size_t from,
                                          std::size_t end) {
  std::vector<std::size_t> quotes;
  // Matches of these attribute names cannot overlap, so one left-to-right
  // pass sees every start.
  while (auto m = find_before(attribute, text, from, end)) {
    quotes.push_back(m->end() - 1);
    from = m->end();
  }
  return quotes;
}

// The quoted value `[^"']+["']` after an attribute match: its span when it is
// non-empty and closed.
std::optional<Span> closed_value(std::string_view text, std::size_t begin) {
  std::size_t end = next_quote(text, begin);
  if (end == npos || end == begin) return std::nullopt;
  return Span{begin, end};
}

// The rightmost `attribute=["']([^"']+)["']` starting in text[from, end).
std::optional<Span> last_closed_value(const Regex& attribute, std::string_view text, std::size_t from,
                                      std::size_t end) {
  std::optional<Span> last;
  while (auto m = find_before(attribute, text, from, end)) {
    if (auto value = closed_value(text, m->end())) last = value;
    from = m->end();
  }
  return last;
}

// `{open}[^>]*>(.*?){close}`, or `{open}.*?{close}` without `tag`.
struct ElementShape {
  ElementShape(std::string_view open_pattern, std::string_view close_pattern, std::string_view failure_text,
               bool has_tag = true)
      : open(open_pattern, failure_text), close(close_pattern, failure_text), tag(has_tag) {}
  Regex open;   // the opening up to the end of the tag name
  Regex close;  // the closing tag
  bool tag;
};

constexpr std::size_t kElements = static_cast<std::size_t>(Element::Anchor) + 1;
constexpr std::size_t kTags = static_cast<std::size_t>(Tag::Any) + 1;

const ElementShape& shape_of(Element element) {
  // In the order of Element; never destroyed (see Regex).
  static const ElementShape* const shapes = new ElementShape[kElements]{
      {R"((?i)<title)", R"((?i)</title>)", "valid title regex"},
      {"<!--", "-->", "valid comment regex", false},
      {R"((?i)<(?:script|style|noscript|svg|canvas|iframe)\b)", R"((?i)</(?:script|style|noscript|svg|canvas|iframe)>)",
       "valid script/style regex"},
      {R"((?i)<(?:header|footer|nav|aside|form)\b)", R"((?i)</(?:header|footer|nav|aside|form)>)",
       "valid boilerplate regex"},
      {R"((?i)<main\b)", R"((?i)</main>)", "valid main regex"},
      {R"((?i)<article\b)", R"((?i)</article>)", "valid article regex"},
      {R"((?i)<body\b)", R"((?i)</body>)", "valid body regex"},
      {R"(<a\b)", "</a>", "valid anchor regex"},
  };
  return shapes[static_cast<std::size_t>(element)];
}

// A match of the opening in which group 1 took part is whole by itself.
const Regex& opening_of(Tag tag) {
  // In the order of Tag; never destroyed (see Regex).
  static const Regex* const openings = new Regex[kTags]{
      {R"((?i)<li\b)", "valid li regex"},
      {R"((?i)(</(?:p|div|section|article|main|li|ul|ol|pre|blockquote|table|tr|h1|h2|h3|h4|h5|h6)>)|<(?:p|div|section|article|main|ul|ol|pre|blockquote|table|tr|h1|h2|h3|h4|h5|h6)\b)",
       "valid block break regex"},
      {R"(<[^>])", "valid html tag regex"},
  };
  return openings[static_cast<std::size_t>(tag)];
}

// A failed opening ends the search: a later opening has its tag end and its
// closing tag no earlier than this one's, so it fails too.
std::optional<ElementMatch> find_element_from(std::string_view text, const ElementShape& shape, std::size_t from) {
  auto open = shape.open.find(text, from);
  if (!open) return std::nullopt;
  Span attributes{open->end(), open->end()};
  std::size_t content_begin = open->end();
  if (shape.tag) {
    std::size_t tag_end = text.find('>', open->end());
    if (tag_end == npos) return std::nullopt;
    attributes.end = tag_end;
    content_begin = tag_end + 1;
  }
  auto close = shape.close.find(text, content_begin);
  if (!close) return std::nullopt;
  return ElementMatch{{open->start(), close->end()}, attributes, {content_begin, close->start()}};
}

}  // namespace

std::optional<ElementMatch> find_element(std::string_view text, Element element) {
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  return find_element_from(text, shape_of(element), 0);
}

std::vector<ElementMatch> find_elements(std::string_view text, Element element) {
  const ElementShape& shape = shape_of(element);
  std::vector<ElementMatch> out;
  if (!core::text::is_valid_utf8(text)) return out;
  std::size_t from = 0;
  while (auto m = find_element_from(text, shape, from)) {
    from = m->whole.end;
    out.push_back(*m);
  }
  return out;
}

std::string replace_elements(std::string_view text, Element element, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (const auto& m : find_elements(text, element)) {
    out.append(text.substr(last, m.whole.begin - last)).append(replacement);
    last = m.whole.end;
  }
  out.append(text.substr(last));
  return out;
}

std::string replace_tags(std::string_view text, Tag tag, std::string_view replacement) {
  const Regex& open = opening_of(tag);
  if (!core::text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  std::size_t from = 0;
  while (auto m = open.find(text, from)) {
    std::size_t end = m->end();
    if (!m->has_group(1)) {
      std::size_t tag_end = text.find('>', m->end());
      // No ">" is left for this or any later tag.
      if (tag_end == npos) break;
      end = tag_end + 1;
    }
    out.append(text.substr(last, m->start() - last)).append(replacement);
    last = from = end;
  }
  out.append(text.substr(last));
  return out;
}

namespace {

// An opening of a tag and its region: the text after the tag name up to the
// first ">" (or the end of the text), where its attribute names must lie.
struct TagRegion {
  std::size_t start = 0;
  std::size_t name_end = 0;
  std::size_t first_gt = npos;
  std::size_t end = 0;
};

// The first match of an attribute pattern, tried at each opening of `open`
// in turn by `attempt`. A later opening inside the same region sees a part
// of the same attributes and fails as this one did, so the walk goes on after
// the region.
template <class Match, class Attempt>
std::optional<Match> first_in_regions(std::string_view text, const Regex& open, Attempt attempt) {
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  std::size_t from = 0;
  while (auto head = open.find(text, from)) {
    std::size_t first_gt = text.find('>', head->end());
    TagRegion region{head->start(), head->end(), first_gt, first_gt == npos ? text.size() : first_gt};
    if (std::optional<Match> m = attempt(region)) return m;
    if (first_gt == npos) break;
    from = first_gt;
  }
  return std::nullopt;
}

// The closing quote of the value after an opening quote, when the value holds
// a match of `word`; npos otherwise.
std::size_t end_of_value_with(const Regex& word, std::string_view text, std::size_t quote) {
  std::size_t end = next_quote(text, quote + 1);
  if (end == npos || !find_before(word, text, quote + 1, end)) return npos;
  return end;
}

}  // namespace

// The pattern tries the region's last id/class attribute first. All earlier
// ones have their value before the region's ">", so their tag ends there;
// only the last one's value may run past it and end the tag later.
std::optional<ElementMatch> find_contentish(std::string_view text) {
  static const Regex& open = *new Regex(R"((?i)<(?:div|section)\b)", "valid contentish regex");
  static const Regex& attribute = *new Regex(R"((?i)(?:id|class)=['"])", "valid contentish regex");
  static const Regex& word =
      *new Regex(R"((?i)content|article|main|post|entry|markdown|doc|body|text)", "valid contentish regex");
  static const Regex& close = *new Regex(R"((?i)</(?:div|section)>)", "valid contentish regex");
  ClosingSearch closing(text, close);
  auto attempt = [&](const TagRegion& region) -> std::optional<ElementMatch> {
    auto element = [&](std::size_t tag_end) -> std::optional<ElementMatch> {
      auto c = closing.first_at(tag_end + 1);
      if (!c) return std::nullopt;
      return ElementMatch{{region.start, c->end()}, {region.name_end, tag_end}, {tag_end + 1, c->start()}};
    };
    auto quotes = attribute_quotes(attribute, text, region.name_end, region.end);
    if (quotes.empty()) return std::nullopt;
    std::size_t last_end = end_of_value_with(word, text, quotes.back());
    if (last_end != npos) {
      std::size_t tag_end = last_end < region.end ? region.first_gt : text.find('>', last_end + 1);
      if (tag_end != npos) {
        if (auto m = element(tag_end)) return m;
      }
    }
    if (region.first_gt == npos) return std::nullopt;
    for (std::size_t i = 0; i + 1 < quotes.size(); ++i) {
      // They all share the tag end, so the first that holds a word decides.
      if (end_of_value_with(word, text, quotes[i]) != npos) return element(region.first_gt);
    }
    return std::nullopt;
  };
  return first_in_regions<ElementMatch>(text, open, attempt);
}

// As for the content-like container: the region's rel attributes, the last
// one first. After a rel value holding "canonical" the href may sit anywhere
// before the next ">" (or the end of the text); the pattern takes the
// rightmost one with a non-empty closed value.
std::optional<AttributeMatch> find_canonical_link(std::string_view text) {
  static const Regex& open = *new Regex(R"((?i)<link\b)", "valid canonical regex");
  static const Regex& rel = *new Regex(R"((?i)rel=["'])", "valid canonical regex");
  static const Regex& word = *new Regex(R"((?i)canonical)", "valid canonical regex");
  static const Regex& href = *new Regex(R"((?i)href=["'])", "valid canonical regex");
  auto attempt = [&](const TagRegion& region) -> std::optional<AttributeMatch> {
    auto link = [&](std::size_t from, std::size_t end) -> std::optional<AttributeMatch> {
      auto value = last_closed_value(href, text, from, end);
      if (!value) return std::nullopt;
      return AttributeMatch{{region.start, value->end + 1}, *value};
    };
    auto quotes = attribute_quotes(rel, text, region.name_end, region.end);
    if (quotes.empty()) return std::nullopt;
    std::size_t last_end = end_of_value_with(word, text, quotes.back());
    if (last_end != npos) {
      std::size_t tag_end = last_end < region.end ? region.end : text.find('>', last_end + 1);
      if (auto m = link(last_end + 1, tag_end == npos ? text.size() : tag_end)) return m;
    }
    // The earlier rel values end inside the region, so every href range ends
    // with it; the widest range (the first such value) holds the rightmost
    // href of all.
    for (std::size_t i = 0; i + 1 < quotes.size(); ++i) {
      std::size_t end = end_of_value_with(word, text, quotes[i]);
      if (end != npos) return link(end + 1, region.end);
    }
    return std::nullopt;
  };
  return first_in_regions<AttributeMatch>(text, open, attempt);
}

// The property value is fixed, so only where the region's first og:url
// property ends matters: the content attribute is the rightmost after it.
std::optional<AttributeMatch> find_og_url(std::string_view text) {
  static const Regex& open = *new Regex(R"((?i)<meta\b)", "valid og:url regex");
  static const Regex& property = *new Regex(R"((?i)property=["']og:url["'])", "valid og:url regex");
  static const Regex& content = *new Regex(R"((?i)content=["'])", "valid og:url regex");
  auto attempt = [&](const TagRegion& region) -> std::optional<AttributeMatch> {
    auto p = find_before(property, text, region.name_end, region.end);
    if (!p) return std::nullopt;
    auto value = last_closed_value(content, text, p->end(), region.end);
    if (!value) return std::nullopt;
    return AttributeMatch{{region.start, value->end + 1}, *value};
  };
  return first_in_regions<AttributeMatch>(text, open, attempt);
}

}  // namespace tamsu::tools::detail::markup
