// Rendering stays in proportion to the markdown: hostile shapes of a few
// dozen kilobytes once rendered to hundreds of megabytes or took seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tamsu/testing/cpu_time.hpp"
#include "tamsu/testing/sanitizers.hpp"
#include "tamsu/tui/markdown/cache.hpp"
#include "tamsu/tui/markdown/renderer.hpp"

namespace tamsu::tui::markdown {
namespace {

using namespace std::chrono_literals;

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct Shape {
  const char* name;
  std::string text;
  // Grids repeat their frame for little text: they may reach the cut, never
  // pass it.
  bool grid = false;
};

std::vector<Shape> inline_shapes() {
  const std::string long_url = "https://e.test/" + std::string(2000, 'u');
  return {
      {"nested emphasis", "# t\n\n" + repeat("*a ", 13000) + "x" + repeat(" a*", 13000)},
      {"nested emphasis of one run", "**" + repeat("*", 40000) + "a" + repeat("*", 40000)},
      {"emphasis and strong interleaved", repeat("**a *b ", 5000) + "x" + repeat(" b* a**", 5000)},
      {"code spans deep in emphasis", "**" + repeat("*", 5000) + repeat("`c` ", 5000) + repeat("*", 5000)},
      {"20,000 links in one paragraph", repeat("[a](b) ", 20000)},
      {"one long target used by reference", "[r]: " + long_url + "\n" + repeat("[a][r] ", 5000)},
      {"long link text with a long target", "**x** [" + repeat("a ", 10000) + "](" + long_url + ")"},
      {"issue references", "# t\n\n" + repeat("o/n#1 ", 10000)},
      {"long unbroken word", "**x** " + std::string(40000, 'w')},
      {"many short words", "**x** " + repeat("a ", 20000)},
  };
}

std::vector<Shape> block_shapes() {
  return {
      {"ordered lists four deep from 999999999", repeat("999999999. 999999999. 999999999. 999999999. d\n", 150)},
      {"deep block quotes", repeat("> ", 20000) + "a\n" + repeat("b\n", 10000)},
      {"deep quotes, many paragraphs", repeat(repeat(">", 30) + " a\n" + repeat(">", 30) + "\n", 500)},
      {"list items opening lists", repeat("- ", 10000) + "a\n" + repeat("b\n", 10000)},
      {"ordered items opening lists", repeat("1. ", 7000) + "a\n"},
      {"deep nested list",
       [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += std::string(2 * static_cast<std::size_t>(i), ' ') + "- a\n";
         return s;
       }()},
      {"wide list markers", repeat("999999999. a\n", 3000)},
      {"table of many wide columns",
       "|" + repeat(std::string(30, 'h') + "|", 4000) + "\n|" + repeat("-|", 4000) + "\n"},
      {"long table", "|" + std::string(150, 'w') + "|\n|-|\n" + repeat("|a|\n", 5000), true},
      {"table with a tall cell and many columns",
       "|" + repeat("h|", 1000) + "\n|" + repeat("-|", 1000) + "\n|" + repeat("a ", 5000) + "|" + repeat(" |", 999) +
           "\n",
       true},
      {"many rules", repeat("***\n\n", 3000), true},
  };
}

std::size_t bytes_of(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.size();
  return n;
}

// Text renders to at most 16 bytes per byte (styles and links included) plus
// 64 KiB; a grid reaches at most the cut. In this thread's CPU time each
// shape takes a few milliseconds a width; the bound leaves room for a loaded
// machine, and grows with the sanitizers' slowdown.
void expect_in_proportion(const std::vector<Shape>& shapes) {
  for (const auto& shape : shapes) {
    const auto start = tamsu::testing::thread_cpu_time();
    for (std::uint16_t width : {20, 80, 200}) {
      cache::clear_caches();
      const auto lines = MarkdownRenderer(shape.text).render(width);
      const std::size_t bytes = bytes_of(lines);
      if (shape.grid) {
        EXPECT_LE(bytes, rendered_bytes_budget(shape.text.size()) + kCutMarker.size()) << shape.name << " at " << width;
      } else {
        EXPECT_LE(bytes, 16 * shape.text.size() + 64 * 1024) << shape.name << " at " << width;
        EXPECT_NE(lines.back(), kCutMarker) << shape.name << " at " << width;
      }
    }
    EXPECT_LT(tamsu::testing::thread_cpu_time() - start, 1s * tamsu::testing::kSanitizerSlowdown) << shape.name;
  }
}

TEST(MarkdownRenderer, InlineShapesRenderInProportion) { expect_in_proportion(inline_shapes()); }

TEST(MarkdownRenderer, BlockShapesRenderInProportion) { expect_in_proportion(block_shapes()); }

TEST(MarkdownRenderer, AGridPastTheBoundEndsWithTheCut) {
  // One block and an answer of many small blocks alike.
  const std::string tall = "|" + repeat("h|", 1000) + "\n|" + repeat("-|", 1000) + "\n|" + repeat("a ", 5000) + "|" +
                           repeat(" |", 999) + "\n";
  const std::string rules = repeat("***\n\n", 3000);
  for (const std::string* text : {&tall, &rules}) {
    cache::clear_caches();
    const auto lines = MarkdownRenderer(*text).render(200);
    EXPECT_EQ(lines.back(), kCutMarker);
    EXPECT_GT(bytes_of(lines), rendered_bytes_budget(text->size()) / 2);
  }
  // Streamed, the answer renders as it does whole at every step, cut or not.
  cache::clear_caches();
  std::vector<std::vector<std::string>> streamed;
  for (std::size_t n = 0; n <= rules.size(); n += rules.size() / 8)
    streamed.push_back(MarkdownRenderer(rules.substr(0, n)).render(200));
  for (std::size_t i = 0, n = 0; n <= rules.size(); ++i, n += rules.size() / 8) {
    cache::clear_caches();
    EXPECT_EQ(streamed[i], MarkdownRenderer(rules.substr(0, n)).render(200)) << n;
  }
  // Ordinary tables and rules are far from it.
  cache::clear_caches();
  const auto lines =
      MarkdownRenderer("|" + std::string(150, 'w') + "|\n|-|\n" + repeat("|a|\n", 40) + "\n***\n").render(200);
  EXPECT_EQ(lines.size(), 46u);
  EXPECT_NE(lines.back(), kCutMarker);
}

}  // namespace
}  // namespace tamsu::tui::markdown
