/*
 * Checks the colouring of fenced code: highlight_lines picks a language from the fence's info
 * string, parses the code and returns one styled line for each input line. Exact lines cover
 * merging, overlapping captures and multi-line strings, and a short sample for each built-in
 * grammar shows that it loads and its queries work. The lookup of languages and of capture colours
 * is checked separately. Unknown languages and code beyond the limits keep their text in the plain
 * foreground colour.
 */
#include "tamsu/tui/markdown/highlight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/grammars.hpp"

namespace tamsu::tui::markdown::highlight {
namespace {

using Lines = std::vector<std::string>;

// base16 "ocean" as 24-bit foreground sequences.
const std::string Fg = "\x1b[38;2;192;197;206m";
const std::string Comment = "\x1b[38;2;101;115;126m";
const std::string Kw = "\x1b[38;2;180;142;173m";
const std::string Str = "\x1b[38;2;163;190;140m";
const std::string Esc = "\x1b[38;2;150;181;180m";
const std::string Num = "\x1b[38;2;208;135;112m";
const std::string Fn = "\x1b[38;2;143;161;179m";
const std::string Type = "\x1b[38;2;235;203;139m";
const std::string Tag = "\x1b[38;2;191;97;106m";
const std::string R = "\x1b[0m";

// One stretch of a single colour, closed by its own reset. Expected lines are chains of these, so
// two neighbours of the same colour that were not merged would fail the comparison.
std::string run(const std::string& style, const std::string& text) { return style + text + R; }

TEST(Highlight, GoldenLines) {
  struct Case {
    const char* name;
    const char* info;
    Lines code;
    Lines expected;
  };
  // "def f(x):" gives four runs: the keyword, a space, the function name, and "(x):" as one piece
  // although it holds several tokens. A string over several lines is closed and opened again on
  // each, so every line can be printed alone; an empty line gets no escape bytes at all.
  const Case cases[] = {
      {"keyword, function name, uncaptured and @variable text merged into one foreground run",
       "python",
       {"def f(x):"},
       {run(Kw, "def") + run(Fg, " ") + run(Fn, "f") + run(Fg, "(x):")}},
      {"#match? picks constant over constructor over variable; the later pattern wins",
       "py",
       {"FOO = Foo + foo"},
       {run(Num, "FOO") + run(Fg, " = ") + run(Type, "Foo") + run(Fg, " + foo")}},
      {"an escape inside a string paints over the string",
       "rust",
       {"let s = \"a\\n\";"},
       {run(Kw, "let") + run(Fg, " s = ") + run(Str, "\"a") + run(Esc, "\\n") + run(Str, "\"") + run(Fg, ";")}},
      {"a string over three lines is cut at each line end; an empty line stays empty",
       "python",
       {"s = \"\"\"a", "", "b\"\"\""},
       {run(Fg, "s = ") + run(Str, "\"\"\"a"), "", run(Str, "b\"\"\"")}},
      {"TypeScript's queries after JavaScript's: a builtin type",
       "ts",
       {"let n: number = 1;"},
       {run(Kw, "let") + run(Fg, " n: ") + run(Type, "number") + run(Fg, " = ") + run(Num, "1") + run(Fg, ";")}},
      {"the info string is matched whole and in any case", "RS", {"fn"}, {run(Kw, "fn")}},
      {"a name with more words is no language", "python title", {"def f(x):"}, {run(Fg, "def f(x):")}},
      {"an unknown language is the foreground", "nosuchlang", {"if x", ""}, {run(Fg, "if x"), ""}},
      {"an empty info string is the foreground", "", {"int x;"}, {run(Fg, "int x;")}},
      {"a comment", "bash", {"# note"}, {run(Comment, "# note")}},
      {"tags and attributes",
       "html",
       {"<p id=\"a\">"},
       {run(Fg, "<") + run(Tag, "p") + run(Fg, " ") + run(Tag, "id") + run(Fg, "=\"") + run(Str, "a") +
        run(Fg, "\">")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlight_lines(c.info, c.code), c.expected) << c.name;
  }
}

// Every built-in grammar loads on this runtime, its queries compile, and it
// colours a small sample: a keyword, a string or a tag in the palette.
TEST(Highlight, EveryLanguageColoursASample) {
  struct Case {
    const char* info;
    const char* code;
    std::string coloured;
  };
  const Case cases[] = {
      {"bash", "echo 'x'", run(Str, "'x'")},
      {"c", "return 0;", run(Kw, "return")},
      {"cpp", "namespace a {}", run(Kw, "namespace")},
      {"css", "a { color: red; }", run(Tag, "a")},
      {"go", "func f() {}", run(Kw, "func")},
      {"html", "<b>x</b>", run(Tag, "b")},
      {"java", "class A {}", run(Kw, "class")},
      {"js", "const x = 'y';", run(Str, "'y'")},
      {"json", "{\"a\": 1}", run(Str, "\"a\"")},
      {"python", "import os", run(Kw, "import")},
      {"ruby", "def f; end", run(Kw, "def")},
      {"rust", "fn main() {}", run(Kw, "fn")},
      {"typescript", "interface A {}", run(Kw, "interface")},
      {"tsx", "const a = <div />;", run(Tag, "div")},
      {"yml", "a: 'b'", run(Str, "'b'")},
      {"toml", "a = \"b\"", run(Str, "\"b\"")},
  };
  // Compares the number of languages loaded with the number built in, so a grammar that fails to
  // load shows up even if the samples below leave it out.
  EXPECT_EQ(load_all_languages(), grammars::all().size());
  for (const auto& c : cases) {
    Lines out = highlight_lines(c.info, {c.code});
    // Guards the use of out[0] below; the failure names the language.
    ASSERT_EQ(out.size(), 1u) << c.info;
    // Looks for one coloured piece only, so the colours of the rest of the sample are left open.
    EXPECT_NE(out[0].find(c.coloured), std::string::npos) << c.info << ": " << out[0];
  }
}

// Names and aliases match in any case, and the whole info string counts: "py3 x" is not cut down
// to its first word. An empty result means no language.
TEST(Highlight, LanguageLookup) {
  struct Case {
    const char* info;
    const char* language;
  };
  const Case cases[] = {
      {"py", "python"}, {"Python", "python"}, {"sh", "bash"},       {"shell", "bash"},
      {"rs", "rust"},   {"js", "javascript"}, {"ts", "typescript"}, {"tsx", "tsx"},
      {"yml", "yaml"},  {"C++", "cpp"},       {"toml", "toml"},     {"", ""},
      {"py3 x", ""},    {"text", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(language_for(c.info), c.language) << c.info;
}

// A capture without a colour of its own takes that of a shorter prefix: "function.method.builtin"
// ends at "function". "string.escape" has its own, so it does not take the string colour. Where no
// prefix is known, as for "punctuation.bracket", the foreground is used.
TEST(Highlight, PaletteFallsBackByDottedPrefixThenToTheForeground) {
  EXPECT_EQ(capture_style("function.method.builtin"), Fn);
  EXPECT_EQ(capture_style("string.escape"), Esc);
  EXPECT_EQ(capture_style("string.special.key"), Str);
  EXPECT_EQ(capture_style("punctuation.bracket"), Fg);
  EXPECT_EQ(capture_style("constant.builtin"), Num);
}

// Past the size limit or the parse time limit the text stays, uncoloured.
TEST(Highlight, BeyondTheLimitsTheTextStaysInTheForeground) {
  Lines code;
  std::size_t bytes = 0;
  // Each line is 28 bytes and a line break, 29 in all, so the loop stops after 142 lines at 4118
  // bytes.
  while (bytes < 4096) {
    code.push_back("def f(x): return [x, 'y', 1]");
    bytes += code.back().size() + 1;
  }
  // With the default limits the same code is coloured, so the plain results below come from the
  // limits alone.
  Lines coloured = highlight_lines("python", code);
  EXPECT_EQ(coloured.front(), run(Kw, "def") + run(Fg, " ") + run(Fn, "f") + run(Fg, "(x): ") + run(Kw, "return") +
                                  run(Fg, " [x, ") + run(Str, "'y'") + run(Fg, ", ") + run(Num, "1") + run(Fg, "]"));
  const std::string plain = run(Fg, code.front());
  Limits small;
  // One byte below the size counted above, line breaks included, so the limit is just exceeded.
  small.max_code_bytes = bytes - 1;
  Lines too_big = highlight_lines("python", code, small);
  // No line may be dropped. First and last are both compared, which would show colouring that
  // stopped part of the way.
  ASSERT_EQ(too_big.size(), code.size());
  EXPECT_EQ(too_big.front(), plain);
  EXPECT_EQ(too_big.back(), plain);
  Limits hurried;
  // One microsecond is too short to parse four kilobytes, so this takes the time limit's path
  // while the size limit stays at its default.
  hurried.parse_timeout_micros = 1;
  Lines timed_out = highlight_lines("python", code, hurried);
  ASSERT_EQ(timed_out.size(), code.size());
  EXPECT_EQ(timed_out.front(), plain);
  EXPECT_EQ(timed_out.back(), plain);
}

}  // namespace
}  // namespace tamsu::tui::markdown::highlight
