// The markdown renderer on a long generated answer, as the transcript uses
// it: a fresh renderer per redraw on a text that grows at its end.

#include <chrono>
#include <cstdio>
#include <string>

#include "tamsu/tui/markdown/renderer.hpp"

namespace {

using tamsu::tui::markdown::MarkdownRenderer;

// ~10,000 lines at up to 120 columns: paragraphs, lists, quotes, tables,
// links and a fifth of the lines in code fences.
std::string generate_answer() {
  const char* langs[] = {"python", "typescript", "rust", "bash"};
  std::string out;
  int lines = 0;
  for (int block = 0; lines < 10000; ++block) {
    switch (block % 6) {
      case 0:
        out += "## Section " + std::to_string(block) + "\n\n";
        lines += 2;
        break;
      case 1:
        for (int i = 0; i < 3; ++i, ++lines) {
          out += "A sentence with **bold**, *italics*, `code`, a [link](https://example.test/" + std::to_string(i) +
                 ") and owner/repo#" + std::to_string(block) + " that fills the row to about the terminal width.\n";
        }
        out += "\n";
        ++lines;
        break;
      case 2:
        for (int i = 0; i < 4; ++i, ++lines) out += "- item " + std::to_string(i) + " with some words in it\n  - nested\n";
        out += "\n";
        ++lines;
        break;
      case 3:
        out += "| name | value | note |\n|---|---|---|\n";
        for (int i = 0; i < 4; ++i) out += "| row " + std::to_string(i) + " | " + std::to_string(i * 7) + " | some note text |\n";
        out += "\n";
        lines += 7;
        break;
      case 4:
        out += "> quoted remark that goes on for a while and wraps at the width\n\n";
        lines += 2;
        break;
      case 5:
        out += std::string("```") + langs[block % 4] + "\n";
        for (int i = 0; i < 12; ++i) out += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
        out += "```\n\n";
        lines += 15;
        break;
    }
  }
  return out;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double render_ms(const std::string& text, std::uint16_t width) {
  auto start = std::chrono::steady_clock::now();
  auto lines = MarkdownRenderer(text).render(width);
  double ms = ms_since(start);
  if (lines.empty()) std::puts("no lines");
  return ms;
}

}  // namespace

int main() {
  std::string text = generate_answer();
  text += "The last paragraph is still";
  std::printf("answer: %zu bytes\n", text.size());
  std::printf("first render, empty caches:      %8.2f ms\n", render_ms(text, 120));
  std::printf("same text again (fresh renderer): %8.2f ms\n", render_ms(text, 120));
  std::printf("a few words streamed in:          %8.2f ms\n", render_ms(text + " streaming in", 120));
  std::string fence = text + "\n\n```python\n";
  for (int i = 0; i < 200; ++i) fence += "x = " + std::to_string(i) + "\n";
  render_ms(fence, 120);
  std::printf("delta into an open 200-line fence: %7.2f ms\n", render_ms(fence + "y = 1\n", 120));
  std::printf("width change (120 -> 100):        %8.2f ms\n", render_ms(text, 100));
}
