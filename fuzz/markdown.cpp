// The markdown renderer on arbitrary text at a few widths: it never fails,
// gives at least one line and keeps within its byte budget.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "tamsu/tui/markdown/renderer.hpp"

namespace markdown = tamsu::tui::markdown;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  markdown::MarkdownRenderer renderer(text);
  for (std::uint16_t width : {80, 1, 23, 200}) {
    auto lines = renderer.render(width);
    FUZZ_CHECK(!lines.empty());
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size();
    FUZZ_CHECK(bytes <= markdown::rendered_bytes_budget(size) + markdown::kCutMarker.size());
  }
  return 0;
}
