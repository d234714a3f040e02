#pragma once
// Escape-aware text for the markdown renderer: its rendered lines carry SGR
// styles and OSC 8 hyperlinks, and must be measured and wrapped as the text
// the terminal shows. These differ from `tui::strip_ansi` and `tui::word_wrap`
// on purpose: a control sequence runs to its first ASCII letter, an OSC to
// BEL or ESC "\", and wrapping re-opens the active styles on every new line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui::markdown::text {

// The text without its control sequences and OSC sequences; a lone ESC stays.
std::string strip_ansi(std::string_view text);

// Terminal columns of text that holds no escape sequences. An emoji that is
// one column wide alone but is followed by U+FE0F (emoji presentation)
// counts two.
std::size_t display_width(std::string_view plain);

// Columns of styled text: `display_width` of its `strip_ansi`.
std::size_t styled_width(std::string_view text);

// Wraps at spaces to `width` columns (0: the text as the only line). Words
// are never split; a line ended at a break ends with a reset, and the next
// one starts again with the styles met since the last reset (each distinct
// one once, a bounded number) and the hyperlink open at the break. Always at
// least one line.
std::vector<std::string> word_wrap_ansi(std::string_view text, std::size_t width);

}  // namespace tamsu::tui::markdown::text
