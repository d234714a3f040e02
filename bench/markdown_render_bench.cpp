// The markdown renderer on a long generated answer, as the transcript uses
// it: a fresh renderer per redraw on a text that grows at its end. Wall and
// CPU time of this thread; repeated steps report their median.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tamsu/tui/markdown/highlight.hpp"
#include "tamsu/tui/markdown/renderer.hpp"

namespace {

using tamsu::tui::markdown::MarkdownRenderer;

// Builds one line of code for a fence, newline included. The number is block * 100 + i, and the
// caller keeps i below 12, so no two fences share a value: block 5 yields 500 to 511, block 11
// yields 1100 to 1111. A name other than the three tested falls through to the shell line.
std::string code_line(const char* lang, int block, int i) {
  std::string n = std::to_string(block * 100 + i);
  std::string lang_name = lang;
  if (lang_name == "python")
    return "    value_" + n + " = compute(" + n + ", name=\"item " + n + "\")  # step " + n + "\n";
  if (lang_name == "typescript") return "  const value" + n + ": number = compute(" + n + ", `item ${" + n + "}`);\n";
  if (lang_name == "rust") return "    let value_" + n + ": u64 = compute(" + n + ", \"item\"); // step\n";
  return "echo \"item " + n + "\" | grep -c value_" + n + " >> /tmp/out.log\n";
}

// ~10,000 lines at up to 120 columns: headings, paragraphs, lists, quotes,
// tables, links and a fifth of the lines in code fences; every block differs.
std::string generate_answer() {
  const char* langs[] = {"python", "typescript", "rust", "bash"};
  std::string out;
  int lines = 0;
  // `lines` is tallied by hand next to each append and tested only between blocks, so the total
  // can overshoot. Six blocks add 2 + 4 + 9 + 7 + 2 + 15 = 39 lines; 256 such rounds give 9984,
  // and the next four blocks bring it to 10006, ending on a table and its blank line.
  for (int block = 0; lines < 10000; ++block) {
    std::string b = std::to_string(block);
    switch (block % 6) {
      case 0:
        out += "## Section " + b + "\n\n";
        lines += 2;
        break;
      case 1:
        for (int i = 0; i < 3; ++i, ++lines) {
          out += "A sentence with **bold**, *italics*, `code " + b + "`, a [link](https://example.test/" + b + "/" +
                 std::to_string(i) + ") and owner/repo#" + b + " that fills the row to about the terminal width.\n";
        }
        out += "\n";
        ++lines;
        break;
      case 2:
        for (int i = 0; i < 4; ++i, lines += 2) {
          out += "- item " + b + "." + std::to_string(i) + " with some words in it\n  - nested " + std::to_string(i) +
                 "\n";
        }
        out += "\n";
        ++lines;
        break;
      case 3:
        out += "| name | value | note |\n|---|---|---|\n";
        for (int i = 0; i < 4; ++i) out += "| row " + b + " | " + std::to_string(i * 7) + " | some note text |\n";
        out += "\n";
        lines += 7;
        break;
      case 4:
        out += "> quoted remark " + b + " that goes on for a while and wraps at the width\n\n";
        lines += 2;
        break;
      case 5: {
        // Fences come at blocks 5, 11, 17, 23 and so on; dividing by 6 numbers them 0, 1, 2, 3,
        // which walks through the four languages in turn.
        const char* lang = langs[(block / 6) % 4];
        out += std::string("```") + lang + "\n";
        for (int i = 0; i < 12; ++i) out += code_line(lang, block, i);
        out += "```\n\n";
        lines += 15;
        break;
      }
    }
  }
  return out;
}

struct Time {
  double wall_ms;
  double cpu_ms;
};

// Counts the calling thread alone: work a step hands to another thread would show in the wall time
// but not here.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs the step exactly once. The braces evaluate left to right, so the wall clock is stopped
// before the CPU clock is read.
Time measure(const std::function<void()>& step) {
  auto wall = std::chrono::steady_clock::now();
  double cpu = thread_cpu_ms();
  step();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
          thread_cpu_ms() - cpu};
}

// The renderer is built, used and destroyed inside the timed step, so each figure includes the
// whole cost of a redraw. The line count is carried out of the lambda so that the result is used;
// a count of zero is reported but the time still returned.
Time render(const std::string& text, std::uint16_t width) {
  std::size_t count = 0;
  Time t = measure([&] { count = MarkdownRenderer(text).render(width).size(); });
  if (count == 0) std::puts("no lines");
  return t;
}

// Wall and CPU times are sorted separately, so the two medians may come from different runs.
// `times` must not be empty, and an odd count has a true middle: 21 values give index 10.
Time median(std::vector<Time> times) {
  auto mid = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> wall, cpu;
  for (const auto& t : times) {
    wall.push_back(t.wall_ms);
    cpu.push_back(t.cpu_ms);
  }
  return {mid(wall), mid(cpu)};
}

void print(const char* what, Time t) { std::printf("%-44s %9.3f ms wall %9.3f ms cpu\n", what, t.wall_ms, t.cpu_ms); }

constexpr int kRepeats = 21;

}  // namespace

int main() {
  std::string text = generate_answer();
  // No newline follows, so words appended later extend this same paragraph.
  text += "The last paragraph is still";
  std::printf("answer: %zu bytes, %zu lines\n", text.size(),
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));

  // Timed on its own ahead of the first render, so that loading is not charged to that figure.
  print("grammar loading", measure([] { tamsu::tui::markdown::highlight::load_all_languages(); }));
  // Has to stay the first render of the process, since the figures after it are meant to show what
  // earlier renders save.
  print("first render, empty caches", render(text, 120));

  std::vector<Time> times;
  for (int i = 0; i < kRepeats; ++i) times.push_back(render(text, 120));
  print("same text, fresh renderer (median)", median(times));

  times.clear();
  // A copy grows here; `text` itself must stay unchanged for the width measurements at the end.
  std::string streamed = text;
  for (int i = 0; i < kRepeats; ++i) {
    streamed += " word" + std::to_string(i);
    times.push_back(render(streamed, 120));
  }
  print("a word streamed into the last paragraph", median(times));

  // The blank line ends the streamed paragraph, and the fence is never closed, so each line added
  // below still belongs to it.
  std::string fence = streamed + "\n\n```python\n";
  for (int i = 0; i < 200; ++i) fence += "x_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
  // Untimed, so the first sample below does not pay for the 200 lines at once.
  render(fence, 120);
  times.clear();
  std::vector<Time> alone;
  for (int i = 0; i < kRepeats; ++i) {
    fence += "y = " + std::to_string(i) + "\n";
    times.push_back(render(fence, 120));
    // The same fence with other names: nothing of it painted yet.
    std::string block = fence.substr(fence.rfind("```python"));
    // The search from the end skips the python fences of the answer itself. Only the 200 assigned
    // names hold an x, so x_5 = compute(5) becomes z_5 = compute(5).
    std::replace(block.begin(), block.end(), 'x', 'z');
    alone.push_back(render(block, 120));
  }
  print("a line into an open 200-line fence", median(times));
  print("  such a fence alone, unpainted", median(alone));

  print("width change 120 -> 100 (first at 100)", render(text, 100));
  times.clear();
  // Even steps draw at 120 and odd ones at 100, so every step changes the width, the first one
  // included, as the render before it was at 100.
  for (int i = 0; i < kRepeats; ++i) times.push_back(render(text, i % 2 == 0 ? 120 : 100));
  print("alternating 120 / 100, both seen (median)", median(times));
}
