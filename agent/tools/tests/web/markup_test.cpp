// The piecewise markup matchers against the whole patterns they stand for:
// the same matches on many generated fragments (where backtracking is still
// cheap), and linear time on pages built to make the whole patterns crawl.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tamsu/core/text/regex.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/testing/cpu_time.hpp"
#include "tamsu/tools/browser_fetch/content.hpp"
#include "tamsu/tools/web_fetch/html.hpp"
#include "tamsu/tools/web_search/ddg.hpp"
#include "web/markup.hpp"

namespace markup = tamsu::tools::detail::markup;
using tamsu::core::text::Regex;
using tamsu::core::text::RegexMatch;

namespace {

using Groups = std::vector<std::pair<std::size_t, std::size_t>>;

// Group 0 and the first `groups` groups of a match of a whole pattern.
Groups groups_of(const std::optional<RegexMatch>& m, std::size_t groups) {
  Groups out;
  if (!m) return out;
  for (std::size_t i = 0; i <= groups; ++i) out.push_back(m->groups.at(i));
  return out;
}

Groups spans(std::initializer_list<markup::Span> list) {
  Groups out;
  for (const auto& s : list) out.emplace_back(s.begin, s.end);
  return out;
}

using Alphabet = std::vector<std::string>;

// What a generated document is made of: tags with quoted attributes (some
// left open, some with a stray ">" inside), text, closing tags and loose
// fragments, all drawn from small sets so that whole matches and near misses
// are both common.
struct Grammar {
  Alphabet tags;        // "<div", "<LINK", ...
  Alphabet attributes;  // " class=", ...
  Alphabet words;       // inside attribute values
  Alphabet closings;    // "</div>", ...
  Alphabet loose;       // anything else
};

std::string random_document(std::mt19937& rng, const Grammar& g, std::size_t max_units) {
  auto pick = [&](const Alphabet& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  std::string doc;
  for (std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_units)(rng); n > 0; --n) {
    if (chance(40)) {
      doc += pick(g.tags);
      for (int a = std::uniform_int_distribution<int>(0, 3)(rng); a > 0; --a) {
        doc += pick(g.attributes);
        if (chance(90)) doc += chance(50) ? "'" : "\"";
        for (int w = std::uniform_int_distribution<int>(0, 2)(rng); w > 0; --w) doc += pick(g.words);
        if (chance(85)) doc += chance(50) ? "'" : "\"";
      }
      if (chance(80)) doc += ">";
    } else if (chance(35)) {
      doc += pick(g.closings);
    } else {
      doc += pick(g.loose);
    }
  }
  return doc;
}

// Now and then a byte that is not UTF-8: then the markup matchers find
// nothing at all (the whole patterns alone would still search the valid text
// around it, so the comparisons below expect nothing there).
const Alphabet kLoose = {"x", " ", "\n", ">", "<", "'",  "\"", "=",        "\xC3\xA9", "<>",   "text",
                         "x", " ", ">",  "<", "'", "\"", "=",  "\xC3\xA9", "<>",       "text", "\xFF"};

const Grammar kElements = {
    {"<main", "<MAIN", "<mainx", "<title", "<titles", "<!--", "<script", "<nav", "<a", "<ab", "<li", "<lix", "<p",
     "<h1", "<body", "<article", "<STYLE", "<"},
    {" class=", " href=", " x=", " >"},
    {"a", ">", " ", "b"},
    {"</main>", "</Main>", "</title>", "-->", "</script>", "</style>", "</nav>", "</a>", "</p>", "</li>", "</body>",
     "</article>", "</h1>", "</div>", "</main"},
    kLoose,
};
const Grammar kContentish = {
    {"<div", "<DIV", "<section", "<divx", "<p"},
    {" class=", " CLASS=", " id=", " xid=", " data-id=", " title="},
    {"content", "Main", "text", "x", ">", " ", "id='", "\xC3\xA9"},
    {"</div>", "</SECTION>", "</div", "</p>"},
    kLoose,
};
const Grammar kCanonical = {
    {"<link", "<LINK", "<linkx", "<meta"},
    {" rel=", " REL=", " xrel=", " href=", " HREF=", " type="},
    {"canonical", "canonical", "Canonical", "x", ">", " ", "/a", "href='", "\xC3\xA9"},
    {">", "</link>"},
    kLoose,
};
const Grammar kOgUrl = {
    {"<meta", "<META", "<metax", "<link", "<meta property='og:url'", "<meta x property=\"og:url\""},
    {" property=", " PROPERTY=", " content=", " content=", " CONTENT=", " name="},
    {"og:url", "og:url", "og:url", "x", ">", " ", "og:urlx", "content='"},
    {">", "</meta>"},
    kLoose,
};

struct ElementCase {
  markup::Element element;
  const char* pattern;
  std::size_t groups;  // of the pattern: 0, 1 (content) or 2 (attributes and content)
};

Groups element_groups(const markup::ElementMatch& m, std::size_t groups) {
  if (groups == 2) return spans({m.whole, m.attributes, m.content});
  if (groups == 1) return spans({m.whole, m.content});
  return spans({m.whole});
}

}  // namespace

TEST(MarkupMatchers, ElementsAndTagsAgreeWithTheWholePatterns) {
  const ElementCase elements[] = {
      {markup::Element::Title, R"((?is)<title[^>]*>(.*?)</title>)", 1},
      {markup::Element::Comment, R"((?is)<!--.*?-->)", 0},
      {markup::Element::ScriptStyle,
       R"((?is)<(?:script|style|noscript|svg|canvas|iframe)\b[^>]*>.*?</(?:script|style|noscript|svg|canvas|iframe)>)",
       0},
      {markup::Element::Boilerplate,
       R"((?is)<(?:header|footer|nav|aside|form)\b[^>]*>.*?</(?:header|footer|nav|aside|form)>)", 0},
      {markup::Element::Main, R"((?is)<main\b[^>]*>(.*?)</main>)", 1},
      {markup::Element::Article, R"((?is)<article\b[^>]*>(.*?)</article>)", 1},
      {markup::Element::Body, R"((?is)<body\b[^>]*>(.*?)</body>)", 1},
      {markup::Element::Anchor, R"((?s)<a\b([^>]*)>(.*?)</a>)", 2},
  };
  const std::pair<markup::Tag, const char*> tags[] = {
      {markup::Tag::ListItem, R"((?i)<li\b[^>]*>)"},
      {markup::Tag::BlockBreak,
       R"((?i)</(?:p|div|section|article|main|li|ul|ol|pre|blockquote|table|tr|h1|h2|h3|h4|h5|h6)>|<(?:p|div|section|article|main|ul|ol|pre|blockquote|table|tr|h1|h2|h3|h4|h5|h6)\b[^>]*>)"},
      {markup::Tag::Any, R"(<[^>]+>)"},
  };
  std::vector<std::unique_ptr<Regex>> element_res, tag_res;
  for (const auto& c : elements) element_res.push_back(std::make_unique<Regex>(c.pattern, "test regex"));
  for (const auto& t : tags) tag_res.push_back(std::make_unique<Regex>(t.second, "test regex"));

  std::mt19937 rng(20240611);
  std::size_t matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = random_document(rng, kElements, round % 4 == 0 ? 30 : 10);
    SCOPED_TRACE(doc);
    const bool valid = tamsu::core::text::is_valid_utf8(doc);
    for (std::size_t i = 0; i < std::size(elements); ++i) {
      auto expected = valid ? element_res[i]->find_all(doc) : std::vector<RegexMatch>{};
      auto got = markup::find_elements(doc, elements[i].element);
      ASSERT_EQ(got.size(), expected.size()) << elements[i].pattern;
      matched += got.size();
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(element_groups(got[k], elements[i].groups), groups_of(expected[k], elements[i].groups))
            << elements[i].pattern;
      }
      ASSERT_EQ(markup::replace_elements(doc, elements[i].element, "#"),
                valid ? element_res[i]->replace_all(doc, "#") : doc);
    }
    for (std::size_t i = 0; i < std::size(tags); ++i) {
      ASSERT_EQ(markup::replace_tags(doc, tags[i].first, "#"), valid ? tag_res[i]->replace_all(doc, "#") : doc)
          << tags[i].second;
    }
  }
  EXPECT_GT(matched, 2000u);  // the fragments do make whole matches
}

TEST(MarkupMatchers, AttributePatternsAgreeWithTheWholePatterns) {
  struct Case {
    const char* name;
    const Grammar& grammar;
    const char* pattern;
    std::function<Groups(std::string_view)> matcher;
  };
  const Case cases[] = {
      {"contentish", kContentish,
       R"((?is)<(?:div|section)\b[^>]*(?:id|class)=['"][^'"]*(?:content|article|main|post|entry|markdown|doc|body|text)[^'"]*['"][^>]*>(.*?)</(?:div|section)>)",
       [](std::string_view doc) {
         auto m = markup::find_contentish(doc);
         return m ? spans({m->whole, m->content}) : Groups{};
       }},
      {"canonical", kCanonical, R"((?is)<link\b[^>]*rel=["'][^"']*canonical[^"']*["'][^>]*href=["']([^"']+)["'])",
       [](std::string_view doc) {
         auto m = markup::find_canonical_link(doc);
         return m ? spans({m->whole, m->value}) : Groups{};
       }},
      {"og:url", kOgUrl, R"((?is)<meta\b[^>]*property=["']og:url["'][^>]*content=["']([^"']+)["'])",
       [](std::string_view doc) {
         auto m = markup::find_og_url(doc);
         return m ? spans({m->whole, m->value}) : Groups{};
       }},
  };
  for (const auto& c : cases) {
    const Regex whole(c.pattern, "test regex");
    std::mt19937 rng(7);
    std::size_t matched = 0;
    for (int round = 0; round < 30000; ++round) {
      std::string doc = random_document(rng, c.grammar, round % 4 == 0 ? 24 : 8);
      auto expected = tamsu::core::text::is_valid_utf8(doc) ? groups_of(whole.find(doc), 1) : Groups{};
      matched += !expected.empty();
      ASSERT_EQ(c.matcher(doc), expected) << c.name << " on " << doc;
    }
    EXPECT_GT(matched, 600u) << c.name;  // one document in fifty at least
  }
}

TEST(MarkupMatchers, AttributeChoiceFollowsThePattern) {
  // The pattern settles on the last id/class before the tag's first ">",
  // whose value may run past that ">" and so end the tag later.
  std::string page = "<div class=\"content\" id=\"main>x\">BODY</div>";
  auto m = markup::find_contentish(page);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content.of(page), "BODY");
  // The rightmost href after the canonical rel value wins; an empty one does not count.
  std::string links = "<link rel='canonical' href='/a' href='/b' href=''>";
  auto l = markup::find_canonical_link(links);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->value.of(links), "/b");
  // Not valid UTF-8: nothing matches, as with the whole patterns.
  EXPECT_FALSE(markup::find_element("<main>\xFF</main>", markup::Element::Main));
  EXPECT_EQ(markup::replace_tags("<p>\xFF", markup::Tag::Any, " "), "<p>\xFF");
}

TEST(MarkupMatchers, HostilePagesTakeLinearTime) {
  // Pages of unclosed tags and attributes: each makes at least one whole
  // pattern retry an unbounded span from every start, so reading it took
  // time in the square of its size. Sixteen times the page must take well
  // under 256 times as long (the fastest of three runs, in this thread's CPU
  // time, so other processes on a busy machine do not count).
  auto repeat = [](const std::string& unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
  };
  auto read_page = [](const std::string& page) {
    auto start = tamsu::testing::thread_cpu_time();
    auto content = tamsu::tools::web_fetch::html::extract_main_content_text(page);
    (void)tamsu::tools::web_fetch::html::extract_title(page);
    (void)tamsu::tools::browser_fetch::content::extract_canonical_like_url(page);
    (void)tamsu::tools::web_search::ddg::parse_duckduckgo_html(page);
    EXPECT_FALSE(content.source.empty());
    return tamsu::testing::thread_cpu_time() - start;
  };
  auto fastest = [&](const std::string& page) { return std::min({read_page(page), read_page(page), read_page(page)}); };
  const std::vector<std::string> units = {
      "<div class='content ",
      "<div class='content'>",
      "<section id=\"main\" ",
      "<link rel='canonical ",
      "<link rel='canonical' ",
      "<link rel='canonical' href='x ",
      "<meta property='og:url' content='x ",
      "<meta property='og:url' ",
      "<main ",
      "<main>",
      "<title>",
      "<!--",
      "<script>",
      "<li ",
      "<p ",
      "<",
      "<a href=\"x\" ",
      "<a>",
  };
  for (const auto& unit : units) {
    auto small = fastest(repeat(unit, 16 * 1024));
    auto large = fastest(repeat(unit, 256 * 1024));
    EXPECT_LT(large, 100 * small + std::chrono::milliseconds(100)) << unit;
  }
}
