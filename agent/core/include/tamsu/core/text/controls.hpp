#pragma once
// Control characters in a visible form, so text from outside (a model's
// answer, a tool call's arguments, a stored session) can be written to a
// terminal without the terminal acting on it: no carriage return draws over
// what came before, no escape sequence moves the cursor, erases, retitles
// the window or writes the clipboard.
//
// The form is that of a C string literal: `\t`, `\n`, `\r`, and `\xNN` for
// every other control, a C1 control by its code point (U+009B is `\x9b`).
// A backslash stays as it is.

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsu::core::text {

// What a text keeps of its control characters.
enum class KeptControls : std::uint8_t {
  // Nothing: text for one line.
  none,
  // Line feeds and tabs, a CR LF pair as a line feed.
  layout,
  // As `layout`, and each whole SGR sequence (ESC "[" parameters "m"), which
  // only styles text.
  styling,
};

// C0 controls, DEL and the C1 controls U+0080..U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The visible form of one control character.
std::string visible_control(char32_t c);

// `text` with every control it does not keep in its visible form and every
// byte that is not well-formed UTF-8 as U+FFFD; the result holds no control
// beyond those kept, so showing it again changes nothing.
std::string show_controls(std::string_view text, KeptControls keep = KeptControls::layout);

}  // namespace tamsu::core::text
