// Tool previews as the transcript recomputes them: the title and body of a
// call at every streamed argument delta, and the body of a large result, each
// beside one plain pass over the same bytes (JSON validation for argument
// texts, counting line feeds for results).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/tui/tool_format.hpp"
#include "tamsu/tui/tool_preview/calls.hpp"
#include "tamsu/tui/tool_preview/results.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest of the rounds is kept because interference from the rest of the machine can only
// lengthen a run. f runs once per round, so it must give the same work each time.
template <class F>
double best_ms(int rounds, F&& f) {
  // Starts above any real timing so that the first round replaces it.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Collects a value from the measured calls, baselines included, and is printed at the end of main,
// so the compiler can't drop calls whose results would otherwise go unused.
std::size_t sink = 0;

// The ratio is ms over baseline_ms: 30 ms against 10 ms prints 3.00. The baseline must be above
// zero.
void report(const char* what, double ms, double baseline_ms) {
  std::printf("%-52s %9.2f ms   baseline %9.2f ms   ratio %5.2f\n", what, ms, baseline_ms, ms / baseline_ms);
}

// The size is tested before each append, so the content ends with a whole line just past 1,000,000
// bytes. The dump is longer still, as each tab, quote and line feed gains a backslash.
std::string write_arguments() {
  std::string content;
  for (int i = 0; content.size() < 1'000'000; ++i) {
    content += "line " + std::to_string(i) + "\twith \"quoted\" words and a path /srv/app/src/module_" +
               std::to_string(i % 97) + ".cpp\n";
  }
  return nlohmann::json{{"path", "/srv/app/notes/generated.txt"}, {"content", content}}.dump();
}

// One opening line plus 199 curl lines make the 200 lines that main prints as a literal; change
// both together. Each curl line carries two token-shaped texts, an assignment and a header.
std::string bash_arguments() {
  std::string command = "set -euo pipefail\n";
  for (int i = 0; i < 199; ++i) {
    command += "API_TOKEN=abc" + std::to_string(i) + " curl -sS -H 'Authorization: Bearer tok" + std::to_string(i) +
               "' https://example.test/items/" + std::to_string(i) + " | jq '.items[] | .name'\n";
  }
  return nlohmann::json{{"command", command}, {"timeout", 120}}.dump();
}

// Numbers its lines from 1, each followed by a tab, and stops after the line that passes 2,000,000
// bytes.
std::vector<tamsu::core::types::ContentBlock> read_result() {
  std::string text;
  for (int i = 1; text.size() < 2'000'000; ++i) {
    text += std::to_string(i) + "\tconst value_" + std::to_string(i) + " = compute(input, " + std::to_string(i) +
            ");  // a line of a source file\n";
  }
  return {tamsu::core::types::ContentBlock::Text{text}};
}

}  // namespace

int main() {
  using tamsu::tui::tool_format::format_tool_call_title;
  using tamsu::tui::tool_preview::calls::format_tool_call_content;
  const int rounds = 5;

  const std::string write = write_arguments();
  // These are views into write, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> cuts;
  // Every prefix starts at byte 0, as a growing argument text does. The strict bound leaves the
  // full text to the next line, so it is never added twice: 10,000 bytes would give 4096, 8192 and
  // 10,000.
  for (std::size_t at = 4096; at < write.size(); at += 4096) cuts.emplace_back(write.data(), at);
  cuts.emplace_back(write);
  std::printf("write call: %zu bytes of arguments in %zu streamed prefixes\n", write.size(), cuts.size());
  // accept returns false instead of throwing on the cut prefixes, which are incomplete JSON, and
  // it has to reach the cut to find that out.
  const double accept_write = best_ms(rounds, [&] {
    for (auto c : cuts) sink += nlohmann::json::accept(c);
  });
  report("title at every delta",
         best_ms(rounds,
                 [&] {
                   for (auto c : cuts) sink += format_tool_call_title("write", c).size();
                 }),
         accept_write);
  report("body at every delta (collapsed)",
         best_ms(rounds,
                 [&] {
                   for (auto c : cuts) sink += format_tool_call_content("write", c, false).size();
                 }),
         accept_write);

  const std::string bash = bash_arguments();
  // Baseline and previews repeat equally often, so the ratio still holds for a single call.
  const int repeats = 200;
  std::printf("bash call: %zu bytes of arguments, 200 lines, %d times\n", bash.size(), repeats);
  const double accept_bash = best_ms(rounds, [&] {
    for (int i = 0; i < repeats; ++i) sink += nlohmann::json::accept(bash);
  });
  report("title",
         best_ms(rounds,
                 [&] {
                   for (int i = 0; i < repeats; ++i) sink += format_tool_call_title("bash", bash).size();
                 }),
         accept_bash);
  report("body (expanded: every line redacted)",
         best_ms(rounds,
                 [&] {
                   for (int i = 0; i < repeats; ++i) sink += format_tool_call_content("bash", bash, true).size();
                 }),
         accept_bash);

  const auto content = read_result();
  // A reference into content, so the baseline counts the very bytes the preview gets.
  const auto& text = std::get<tamsu::core::types::ContentBlock::Text>(content[0].value).text;
  const nlohmann::json details{{"path", "/srv/app/src/big.cpp"},
                               {"startLine", 1},
                               {"endLine", 40000},
                               {"totalLines", 40000},
                               {"durationMs", 12}};
  std::printf("read result: %zu bytes\n", text.size());
  const double count_lines = best_ms(rounds, [&] { sink += std::count(text.begin(), text.end(), '\n'); });
  // Both forms are set against the same baseline, so their ratios compare directly.
  for (bool expanded : {false, true}) {
    report(expanded ? "result body (expanded)" : "result body (collapsed)",
           best_ms(rounds,
                   [&] {
                     sink += tamsu::tui::tool_preview::results::format_tool_result_content(
                                 "read", content, &details, std::nullopt, false, expanded)
                                 .size();
                   }),
           count_lines);
  }
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
