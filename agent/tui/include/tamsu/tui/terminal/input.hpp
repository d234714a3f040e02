#pragma once
// Terminal input: the events a terminal sends and the decoder that reads them
// from raw bytes. It understands the legacy forms (C0 controls, ESC as Alt,
// CSI and SS3 keys with modifiers, "CSI n ~" keys, the Linux console's
// "CSI [ A"...), the kitty keyboard protocol ("CSI code ; mods : kind u"),
// xterm's modifyOtherKeys ("CSI 27 ; mods ; code ~"), SGR, urxvt and X10
// mouse reports, bracketed paste and focus reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsu::tui::terminal {

enum class KeyCode : std::uint8_t {
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,     // with `function_key`
  Char,  // with `ch`
  Null,
  Esc,
};

// Modifier bits.
inline constexpr std::uint8_t SHIFT = 1, CONTROL = 2, ALT = 4, SUPER = 8, HYPER = 16, META = 32;
// Lock-state bits (kitty protocol only).
inline constexpr std::uint8_t CAPS_LOCK = 1, NUM_LOCK = 2;

enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;                // KeyCode::Char
  std::uint8_t function_key = 0;  // KeyCode::F
  std::uint8_t modifiers = 0;
  KeyEventKind kind = KeyEventKind::Press;
  std::uint8_t state = 0;
  bool operator==(const KeyEvent&) const = default;

  static KeyEvent key(KeyCode code, std::uint8_t modifiers = 0) { return {code, 0, 0, modifiers}; }
  static KeyEvent character(char32_t c, std::uint8_t modifiers = 0) { return {KeyCode::Char, c, 0, modifiers}; }
  static KeyEvent function(std::uint8_t n, std::uint8_t modifiers = 0) { return {KeyCode::F, 0, n, modifiers}; }
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class MouseEventKind : std::uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };

struct MouseEvent {
  MouseEventKind kind = MouseEventKind::Moved;
  MouseButton button = MouseButton::Left;  // Down, Up, Drag
  std::uint16_t column = 0, row = 0;       // zero-based
  std::uint8_t modifiers = 0;              // SHIFT, ALT, CONTROL
  bool operator==(const MouseEvent&) const = default;
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = true;
  bool operator==(const FocusEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent>;

// A bracketed paste whose end marker never comes is ended here.
inline constexpr std::size_t kMaxPasteBytes = 16 * 1024 * 1024;

// Bytes an unfinished sequence holds back at most: a CSI longer than 64 bytes
// is dropped as noise, and an Alt ESC may stand before its ESC "[".
inline constexpr std::size_t kMaxPendingBytes = 66;

// Feeds on the bytes as they arrive; a sequence cut between two reads waits
// for the rest. A lone ESC (or ESC and an unfinished introducer) is only a key
// once the caller saw a short quiet spell and calls `flush`.
class InputDecoder {
 public:
  std::vector<InputEvent> feed(std::string_view bytes);
  // Reads what is pending as plain keys (ESC as Esc, "ESC [" as Alt+[).
  std::vector<InputEvent> flush();
  // Bytes wait for more input (the caller starts the ESC timer).
  bool has_pending() const { return !buffer_.empty() && !in_paste_; }
  // Bytes held back for a sequence not finished yet.
  std::size_t pending_bytes() const { return buffer_.size(); }

 private:
  void decode(std::vector<InputEvent>& out, bool final);
  void take_paste(std::vector<InputEvent>& out);

  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
};

// Every event of `bytes` taken as one complete read followed by a quiet spell.
std::vector<InputEvent> decode_input(std::string_view bytes);

}  // namespace tamsu::tui::terminal
