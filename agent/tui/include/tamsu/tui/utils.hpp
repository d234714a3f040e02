#pragma once
// Width-aware text utilities that understand terminal escape sequences.
// Widths are terminal cells; positions are UTF-8 byte offsets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tui {

// Byte length of the CSI, OSC or APC sequence starting at `pos`, if one does.
std::optional<std::size_t> ansi_sequence_len(std::string_view text, std::size_t pos);

std::string strip_ansi(std::string_view text);

std::size_t visible_width(std::string_view text);

// Cell width of one code point: 0 for controls and zero-width classes, 2 for wide.
std::size_t char_width(char32_t cp);

std::string pad_to_width(std::string_view text, std::size_t width);

// Cut to at most `width` cells, ending in a reset and an ellipsis.
std::string truncate_to_width(std::string_view text, std::size_t width);

// Makes styled outside text (a command's output) safe to write into a frame:
// CR LF as a line feed, of all escape sequences only whole SGR styling kept,
// every other control shown in its visible form (`\r`, `\x1b`), so a text
// can colour itself but never move the cursor, draw over itself, set the
// clipboard or plant a hyperlink. Malformed UTF-8 becomes U+FFFD. Text that
// must not style itself either goes through `core::text::show_controls`.
std::string sanitize_terminal_text(std::string_view text);

std::vector<std::string> word_wrap(std::string_view text, std::size_t width);

// A row's text as it is copied: escape sequences dropped, a tab as three spaces.
std::string plain_row_text(std::string_view text);

// Every occurrence of `from` replaced, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// Whether any character has the White_Space property.
bool has_white_space(std::string_view text);

}  // namespace tamsu::tui
