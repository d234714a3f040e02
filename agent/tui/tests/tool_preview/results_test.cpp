/*
 * Checks how the result of a tool call is turned into preview text. The formatter picks a body by
 * tool from the content and the details, then sets the duration before it and the advisory or
 * artifact path after it, with blank lines between the parts. If none of these gives text, it
 * falls back to the printed details or to a fixed message. Details may lack members or hold other
 * types, so many rows state which default then applies. Most cases run through one table helper
 * that also compares the tool_format entry point.
 */
#include "tamsu/tui/tool_preview/results.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/tui/tool_format.hpp"

namespace tamsu::tui::tool_preview::results {
namespace {

using nlohmann::json;
using testing::joined;
using testing::numbered_lines;
using testing::numbered_vector;
using testing::text_content;
using Lines = std::vector<std::string>;

// One table row for a successful result without an artifact; absent details differ from an empty
// object, which already switches on some summaries.
struct ResultCase {
  std::string tool;
  std::string text;
  std::optional<json> details;
  bool expanded;
  std::string out;
};

// Runs each row through both entry points, which must agree. The failure message holds the tool,
// the details and the start of the text, since the rows share one source line.
void expect_results(const std::vector<ResultCase>& cases) {
  for (const auto& c : cases) {
    const auto content = text_content(c.text);
    EXPECT_EQ(format_tool_result_content(c.tool, content, c.details, std::nullopt, false, c.expanded), c.out)
        << c.tool << " " << (c.details ? c.details->dump() : "no details") << " " << c.text.substr(0, 30);
    EXPECT_EQ(tool_format::format_tool_result_content(c.tool, content, c.details, std::nullopt, false, c.expanded),
              c.out);
  }
}

// GoogleTest builds a new fixture for each test, so the override holds for exactly one test body.
// Paths in the expected texts depend on it.
struct ResultWithHome : ::testing::Test {
  core::env::ScopedOverride home{"HOME", "/Users/al"};
};

// With no text and no details the message depends on the error flag. Details that are present are
// printed instead, even when they are an empty object.
TEST(ToolResultContent, EmptyResultsAndBareDetails) {
  const std::vector<core::types::ContentBlock> empty = text_content("");
  EXPECT_EQ(format_tool_result_content("plugin", empty, std::nullopt, std::nullopt, false, false),
            "(no textual output)");
  EXPECT_EQ(format_tool_result_content("plugin", empty, std::nullopt, std::nullopt, true, false),
            "tool failed with no textual output");
  EXPECT_EQ(format_tool_result_content("plugin", {}, std::nullopt, std::nullopt, false, false), "(no textual output)");
  EXPECT_EQ(format_tool_result_content("plugin", empty, json{{"rows", 3}}, std::nullopt, false, false),
            "details:\n{\n  \"rows\": 3\n}");
  EXPECT_EQ(format_tool_result_content("plugin", empty, json::object(), std::nullopt, false, false), "details:\n{}");
  // A write result shows nothing of its text without details.
  EXPECT_EQ(format_tool_result_content("write", text_content("wrote it"), std::nullopt, std::nullopt, false, false),
            "(no textual output)");
  // The borrowed form gives the same text.
  const json details{{"entryCount", 2}};
  // Passing the details by pointer avoids handing over a copy, and must not change the text.
  EXPECT_EQ(format_tool_result_content("ls", text_content("a\nb"), &details, std::nullopt, false, false),
            format_tool_result_content("ls", text_content("a\nb"), details, std::nullopt, false, false));
}

// The order is fixed: duration, body, then advisory, each set off by a blank line. A part that is
// missing leaves no blank line behind, so a lone duration or advisory stands by itself.
TEST_F(ResultWithHome, DurationAdvisoryAndArtifactFrameTheBody) {
  const json read{{"path", "/Users/al/a.txt"}, {"startLine", 1}, {"endLine", 2}, {"totalLines", 9}};
  // Copies the base details before it merges the extra members, so no row sees the members of
  // another.
  auto with = [&](json extra) {
    json d = read;
    d.update(extra);
    return d;
  };
  // The unit is chosen before rounding: below 1000 it is milliseconds, below 60000 seconds with
  // one decimal, then minutes. So 59999 gives 60.0s and not 1.0m, and 90000 gives 1.5m. A negative
  // or non-numeric duration is left out.
  expect_results({
      {"read", "a\nb", with({{"durationMs", 42}}), false, "duration: 42ms\n\nread ~/a.txt lines 1-2 / 9\na\nb"},
      {"read", "a", with({{"durationMs", 999}}), false, "duration: 999ms\n\nread ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", 1000}}), false, "duration: 1.0s\n\nread ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", 1500}}), false, "duration: 1.5s\n\nread ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", 59999}}), false, "duration: 60.0s\n\nread ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", 60000}}), false, "duration: 1.0m\n\nread ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", 90000}}), false, "duration: 1.5m\n\nread ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", -5}}), false, "read ~/a.txt lines 1-2 / 9\na"},
      {"read", "a", with({{"durationMs", "5"}}), false, "read ~/a.txt lines 1-2 / 9\na"},
      {"write", "", json{{"durationMs", 7}}, false, "duration: 7ms\n\nwrote 0 bytes to "},
      {"plugin", "", json{{"durationMs", 7}}, false, "duration: 7ms"},
      {"plugin", "", json{{"reflectionAdvisory", "Consider a lesson"}}, false,
       "reflection advisory: Consider a lesson"},
      {"plugin", "out", json{{"reflectionAdvisory", "Consider"}, {"durationMs", 3}}, false,
       "duration: 3ms\n\nout\n\nreflection advisory: Consider"},
  });
  EXPECT_EQ(format_tool_result_content("plugin", text_content("out"), std::nullopt,
                                       std::optional<std::string>("/Users/al/.tamsu/full.log"), false, false),
            "out\n\nartifact: ~/.tamsu/full.log");
  // The artifact line counts as output, so the failure message for an empty result doesn't appear
  // although the error flag is set.
  EXPECT_EQ(format_tool_result_content("plugin", text_content(""), std::nullopt, std::optional<std::string>("/x"), true,
                                       false),
            "artifact: /x");
}

// A heading from the details comes before the text. Counts that are missing, negative or of
// another type become 0, and a truncated flag must be a real boolean to show.
TEST_F(ResultWithHome, FileToolSummaries) {
  expect_results({
      {"ls", "a\nb", json{{"entryCount", 1}}, false, "1 entry shown\na\nb"},
      {"ls", "a", json{{"entryCount", 0}, {"truncated", true}}, false, "0 entries shown (truncated)\na"},
      {"ls", "a", json::object(), false, "0 entries shown\na"},
      {"ls", "a", json{{"entryCount", "2"}, {"truncated", "yes"}}, false, "0 entries shown\na"},
      {"ls", numbered_lines(5), std::nullopt, false,
       joined(numbered_vector(1, 3)) + "\n... (2 more lines; Ctrl+Shift+O to expand)"},
      {"read", "x", json{{"path", "/Users/al/a"}}, false, "read ~/a lines 1-1 / 1\nx"},
      {"read", "x", json{{"path", "a"}, {"startLine", 5}}, false, "read a lines 5-5 / 5\nx"},
      {"read", "x", json{{"path", ""}, {"startLine", 5}}, false, "x"},
      {"read", "x", json{{"path", 5}}, false, "x"},
      {"edit", "ok", json{{"path", "/Users/al/e.txt"}, {"applied", 2}, {"total", 3}, {"diff", "-a\n+b\n\tc"}}, false,
       "applied 2/3 edit(s) to ~/e.txt\n-a\n+b\n\tc"},
      {"edit", "ok", json{{"diff", 4}}, false, "applied 0/0 edit(s) to \nok"},
      {"edit", "ok", std::nullopt, false, "ok"},
      {"write", "", json{{"path", "/Users/al/w"}, {"bytes", 12}}, false, "wrote 12 bytes to ~/w"},
      {"grep", "a:1\nb:2", json{{"matchCount", 2}}, false, "2 match(es)\na:1\nb:2"},
      {"grep", "a:1", std::nullopt, false, "a:1"},
      {"grep", "a:1", json{{"matchCount", -1}}, false, "0 match(es)\na:1"},
      {"find", "x.rs", json{{"matchCount", 1}}, false, "1 file(s)\nx.rs"},
      {"find", "", json{{"matchCount", 0}}, false, "0 file(s)"},
  });
  // An edit with a diff shows every line, also collapsed; without one, 80 lines head and tail.
  const std::string long_diff = numbered_lines(100, "+");
  const auto diff_body =
      format_tool_result_content("edit", text_content("x"), json{{"diff", long_diff}}, std::nullopt, false, false);
  // Edit counts default to 0 and the path to nothing, which leaves the space after "to". The diff
  // replaces the result text x.
  EXPECT_EQ(diff_body, "applied 0/0 edit(s) to \n" + long_diff);
  auto no_diff =
      format_tool_result_content("edit", text_content(numbered_lines(100)), std::nullopt, std::nullopt, false, false);
  Lines expected = numbered_vector(1, 40);
  expected.push_back("… output truncated (21 lines hidden)");
  for (auto& l : numbered_vector(62, 100)) expected.push_back(l);
  EXPECT_EQ(no_diff, joined(expected));
  // The default preview of other tools: 120 lines head and tail when expanded.
  auto expanded =
      format_tool_result_content("read", text_content(numbered_lines(200)), std::nullopt, std::nullopt, false, true);
  // 120 lines joined by line feeds hold 119 of them, and the marker is one of the 120.
  EXPECT_EQ(std::count(expanded.begin(), expanded.end(), '\n'), 119);
}

// An exit code of 0 gets no line of its own and appears only beside a flag. Without a usable
// integer code the flags are listed after "status:" instead. Blank text with nothing else to show
// falls back to the printed details.
TEST(ToolResultContent, ShellResults) {
  // Shell output keeps its end, not its start: of six lines the last five remain, and the marker
  // for the one hidden line stands above them. Five lines fit without a marker.
  const std::string six = numbered_lines(6);
  expect_results({
      {"bash", "out", json{{"exitCode", 0}}, false, "out"},
      {"bash", "out", json{{"exitCode", 2}, {"truncated", true}}, false, "exit code: 2 [truncated]\n\nout"},
      {"bash", "", json{{"cancelled", true}}, false, "status: cancelled"},
      {"bash", "", json{{"exitCode", 0}, {"truncated", true}, {"cancelled", true}}, false,
       "exit code: 0 [truncated, cancelled]"},
      {"bash", "x", json{{"exitCode", -9}}, false, "exit code: -9\n\nx"},
      {"bash", "x", json{{"exitCode", 1.5}, {"truncated", true}}, false, "status: truncated\n\nx"},
      {"bash", "x", json{{"exitCode", 18446744073709551615u}}, false, "x"},  // past the signed range: none
      {"bash", "x", json{{"exitCode", "1"}, {"cancelled", "true"}}, false, "x"},
      {"bash", "x", std::nullopt, false, "x"},
      {"bash", "  \n", json{{"exitCode", 0}}, false, "details:\n{\n  \"exitCode\": 0\n}"},
      {"bash", numbered_lines(5), std::nullopt, false, numbered_lines(5)},
      {"bash", six, std::nullopt, false,
       "... (1 earlier lines; Ctrl+Shift+O to expand)\n" + joined(numbered_vector(2, 6))},
      {"bash", six, std::nullopt, true, six},
      {"bash", "a\tb", std::nullopt, false, "a   b"},
      {"bash", std::string(130, 'z'), std::nullopt, false, std::string(119, 'z') + "…"},
  });
}

// The heading lines come from the details, and the page text from the content: the part between
// the two --- lines if there are any, otherwise what comes before "Citation:".
TEST(ToolResultContent, FetchResults) {
  // The citation shown is this member and not the one in the text, which differs on purpose so
  // that a mix-up would fail.
  const json full{{"title", "Example"},         {"finalUrl", "https://e.com/"},
                  {"contentType", "text/html"}, {"extractionSource", "readability"},
                  {"truncated", true},          {"citationMarkdown", "[1]: https://e.com/\n[2]: x"}};
  // Truncation is mentioned only next to a content type or an extraction source. With no heading
  // lines the blank line before "content:" stays, so the text starts with a line feed. Collapsed,
  // four page lines are shown.
  expect_results({
      {"web_fetch", "Header\n---\nPage body\nmore\n---\ntrailer\n\nCitation:\n[1]", full, false,
       "title: Example\nurl: https://e.com/\ntext/html | extraction=readability | truncated\n\ncontent:\nPage "
       "body\nmore"
       "\n\ncitation:\n[1]: https://e.com/\n[2]: x"},
      {"browser_fetch", "Just text\n\nCitation:\nrefs", json::object(), false, "\ncontent:\nJust text"},
      {"web_fetch", "t", json{{"extractionSource", "raw"}, {"truncated", true}}, false,
       "extraction=raw | truncated\n\ncontent:\nt"},
      {"web_fetch", "t", json{{"truncated", true}}, false, "\ncontent:\nt"},
      {"web_fetch", "  ", json{{"title", ""}, {"finalUrl", 3}}, false,
       "details:\n{\n  \"finalUrl\": 3,\n  \"title\": \"\"\n}"},
      {"web_fetch", numbered_lines(6), json::object(), false,
       "\ncontent:\n" + joined(numbered_vector(1, 4)) + "\n... (2 more lines; Ctrl+Shift+O to expand)"},
      {"web_fetch", "plain", std::nullopt, false, "plain"},
  });
}

// The summary is taken from the text and the links from the results in the details. The count
// comes from hitCount alone, so ten links can stand below "0 result(s)".
TEST(ToolResultContent, SearchResults) {
  // Builds n numbered hits. The tab in the title shows up as three spaces in the expected links.
  auto hits = [](std::size_t n) {
    json content = json::array();
    for (std::size_t i = 1; i <= n; ++i) {
      content.push_back({{"title", "T\t" + std::to_string(i)}, {"url", "https://u/" + std::to_string(i)}});
    }
    return content;
  };
  // Only one of these five hits may appear: a group of kind Text is passed over, as is a hit with
  // an empty title or without a url.
  json mixed = json::array();
  mixed.push_back({{"kind", "Text"}, {"content", hits(2)}});
  mixed.push_back({{"kind", "Hits"},
                   {"content", json::array({json{{"title", ""}, {"url", "https://skip"}}, json{{"title", "No url"}},
                                            json{{"title", "Ok"}, {"url", "https://ok"}}})}});
  // The summary ends where "Links:" begins, and that last section is not copied, so "- a" is
  // missing from the output. A text without a summary section, or with a blank one, adds nothing.
  const std::string text = "Top\n\nSummary:\nFirst point\nSecond point\n\nLinks:\n- a";
  expect_results({
      {"web_search", text, json{{"hitCount", 4}, {"cacheHit", true}, {"query", "q"}, {"results", mixed}}, false,
       "query: \"q\"\n4 result(s) via web-search [cached]\n\nsummary:\nFirst point\nSecond point\n\nlinks:\n- Ok — "
       "https://ok"},
      {"web_search", "no sections", json{{"backend", "brave"}}, false, "0 result(s) via brave"},
      {"web_search", "x\n\nSummary:\n  \n", json::object(), false, "0 result(s) via web-search"},
      {"web_search", "x", json{{"results", json::array({json{{"kind", "Hits"}, {"content", hits(10)}}})}}, false,
       "0 result(s) via web-search\n\nlinks:\n- T   1 — https://u/1\n- T   2 — https://u/2\n- T   3 — https://u/3\n"
       "... (7 more link(s); Ctrl+Shift+O to expand)"},
  });
  // Collapsed, 3 of the 10 links are shown and 7 counted; expanded, the limit is 8 and 2 remain
  // for the marker.
  const auto expanded = format_tool_result_content(
      "web_search", text_content("x"), json{{"results", json::array({json{{"kind", "Hits"}, {"content", hits(10)}}})}},
      std::nullopt, false, true);
  EXPECT_NE(expanded.find("- T   8 — https://u/8\n... (2 more link(s); Ctrl+Shift+O to collapse)"), std::string::npos)
      << expanded;
}

}  // namespace
}  // namespace tamsu::tui::tool_preview::results
