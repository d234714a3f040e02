#pragma once
// Syntax colours for fenced code on the built-in tree-sitter grammars and the
// "base16-ocean.dark" palette: one parse per fence, the highlight queries'
// captures painted as ranges (an inner capture over an outer one; on one node
// the later pattern wins), uncaptured text in the default foreground.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::markdown::highlight {

// Fences beyond these keep their text in the default foreground.
struct Limits {
  std::size_t max_code_bytes = std::size_t{256} << 10;
  std::uint64_t parse_timeout_micros = 50'000;
};

// "\x1b[38;2;R;G;Bm" of the palette's colour for a capture name: the name,
// else its dotted prefixes (`function.method` -> `function`), else the
// foreground.
std::string capture_style(std::string_view capture);

// The grammar name for a fence's whole info string (a name or an extension,
// any case), or empty when no grammar knows it.
std::string_view language_for(std::string_view info);

// The code lines coloured: each line a run of (colour, text, reset) pieces;
// an empty line stays empty. Unknown languages, failed or slow parses and
// code beyond the limits come back in the foreground colour.
std::vector<std::string> highlight_lines(std::string_view info, const std::vector<std::string>& lines,
                                         const Limits& limits = {});

// Loads every grammar and compiles its queries now instead of on first use;
// the number that loaded.
std::size_t load_all_languages();

}  // namespace tamsu::tui::markdown::highlight
