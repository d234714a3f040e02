/*
 * Turns raw terminal bytes into key, mouse, focus and paste events. feed appends to a buffer and
 * decode runs parse_one over it, which picks a parser by the leading bytes and reports the result
 * with the number of bytes it took. A sequence cut off at the end of a read stays buffered for the
 * next feed, until flush sets final and forces a decision, such as a lone ESC becoming the Esc
 * key. A paste start marker hands the buffer to take_paste, which treats the bytes as text up to
 * the end marker.
 */
#include "tamsu/tui/terminal/input.hpp"

#include <algorithm>
#include <charconv>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tui::terminal {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI longer than this is noise, not a key.
constexpr std::size_t kMaxCsi = 64;
// parse_csi gives up once its scan reaches index 65, so at most 65 bytes of a CSI can wait for
// more, and an Alt ESC in front makes 66. Change the scan limit and this bound together.
static_assert(kMaxPendingBytes == 1 + (kMaxCsi + 1), "an Alt ESC and the longest CSI still waiting");

// Skip drops the used bytes without an event, while Incomplete uses none and asks for more input.
// PasteStart makes decode switch to paste mode.
enum class Outcome { Event, Skip, Incomplete, PasteStart };

struct Parsed {
  Outcome outcome = Outcome::Skip;
  // Counted from the start of the view the parser was given; decode advances by it, so every
  // outcome but Incomplete must use at least one byte or the loop would not end.
  std::size_t used = 0;
  std::optional<InputEvent> event;
};

Parsed event(InputEvent e, std::size_t used) { return {Outcome::Event, used, std::move(e)}; }
Parsed skip(std::size_t used) { return {Outcome::Skip, used, std::nullopt}; }
Parsed incomplete() { return {Outcome::Incomplete, 0, std::nullopt}; }

// Protocol modifier value (1 + bits: shift 1, alt 2, ctrl 4, super 8, hyper 16, meta 32).
std::uint8_t modifiers_from(unsigned value) {
  if (value == 0) return 0;
  // The value is one more than the bits: 6 gives bits 5, which is Shift and Control. A zero comes
  // from an empty field and means no modifiers, and returning early keeps the subtraction from
  // wrapping.
  const unsigned bits = value - 1;
  std::uint8_t m = 0;
  if (bits & 1) m |= SHIFT;
  if (bits & 2) m |= ALT;
  if (bits & 4) m |= CONTROL;
  if (bits & 8) m |= SUPER;
  if (bits & 16) m |= HYPER;
  if (bits & 32) m |= META;
  return m;
}

std::uint8_t lock_state_from(unsigned value) {
  if (value == 0) return 0;
  const unsigned bits = value - 1;
  std::uint8_t s = 0;
  // The lock bits share the modifier value: 66 gives bits 65, so modifiers_from reports Shift and
  // this reports Caps Lock.
  if (bits & 64) s |= CAPS_LOCK;
  if (bits & 128) s |= NUM_LOCK;
  return s;
}

// A character key; Shift with a lower-case letter reports the upper case,
// as legacy input does.
KeyEvent char_key(char32_t c, std::uint8_t modifiers) {
  if ((modifiers & SHIFT) && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  return KeyEvent::character(c, modifiers);
}

// One byte below 0x20 or 0x7F.
KeyEvent control_key(unsigned char b) {
  // These bytes must be picked out before the letter range below, since Backspace, Tab, line feed
  // and Enter fall inside it. Line feed stays Ctrl+J, so it can be told apart from Enter.
  switch (b) {
    case 0x00: return KeyEvent::character(' ', CONTROL);
    case 0x08: return KeyEvent::key(KeyCode::Backspace);
    case 0x09: return KeyEvent::key(KeyCode::Tab);
    case 0x0a: return KeyEvent::character('j', CONTROL);
    case 0x0d: return KeyEvent::key(KeyCode::Enter);
    case 0x1b: return KeyEvent::key(KeyCode::Esc);
    case 0x7f: return KeyEvent::key(KeyCode::Backspace);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return KeyEvent::character(U'a' + (b - 1), CONTROL);
  return KeyEvent::character(U'4' + (b - 0x1c), CONTROL);  // 0x1c..0x1f
}

// The key a kitty or modifyOtherKeys code stands for.
std::optional<KeyEvent> key_from_code(unsigned code, std::uint8_t modifiers) {
  switch (code) {
    case 8:
    case 127: return KeyEvent::key(KeyCode::Backspace, modifiers);
    case 9:
      // Shift+Tab becomes BackTab, the same key that letter_key gives for CSI Z.
      return (modifiers & SHIFT) ? KeyEvent::key(KeyCode::BackTab, modifiers) : KeyEvent::key(KeyCode::Tab, modifiers);
    case 13: return KeyEvent::key(KeyCode::Enter, modifiers);
    case 27: return KeyEvent::key(KeyCode::Esc, modifiers);
    case 57399:
    case 57400:
    case 57401:
    case 57402:
    case 57403:
    case 57404:
    case 57405:
    case 57406:
    case 57407:
    // Keypad digits run in order, so 57399 is '0' and 57408 is '9'. They come out as plain
    // characters, not told apart from the main row.
    case 57408: return char_key(U'0' + (code - 57399), modifiers);
    case 57409: return char_key('.', modifiers);
    case 57410: return char_key('/', modifiers);
    case 57411: return char_key('*', modifiers);
    case 57412: return char_key('-', modifiers);
    case 57413: return char_key('+', modifiers);
    case 57414: return KeyEvent::key(KeyCode::Enter, modifiers);
    case 57415: return char_key('=', modifiers);
    case 57417: return KeyEvent::key(KeyCode::Left, modifiers);
    case 57418: return KeyEvent::key(KeyCode::Right, modifiers);
    case 57419: return KeyEvent::key(KeyCode::Up, modifiers);
    case 57420: return KeyEvent::key(KeyCode::Down, modifiers);
    case 57421: return KeyEvent::key(KeyCode::PageUp, modifiers);
    case 57422: return KeyEvent::key(KeyCode::PageDown, modifiers);
    case 57423: return KeyEvent::key(KeyCode::Home, modifiers);
    case 57424: return KeyEvent::key(KeyCode::End, modifiers);
    case 57425: return KeyEvent::key(KeyCode::Insert, modifiers);
    case 57426: return KeyEvent::key(KeyCode::Delete, modifiers);
    default: break;
  }
  // Must follow the switch, because the keypad codes handled there lie inside this private range.
  if (code >= 57344 && code <= 63743) return std::nullopt;  // modifier-only, media and other private keys
  // Control codes, surrogates and values past the end of Unicode cannot be a character key.
  if (code < 32 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
  return char_key(static_cast<char32_t>(code), modifiers);
}

// "CSI n ~" keys.
std::optional<KeyEvent> tilde_key(unsigned n, std::uint8_t modifiers) {
  // The numbering has gaps at 16, 22, 27 and 30, so the offset grows by one after each: 15 is F5,
  // 17 is F6, 21 is F10, 23 is F11, 28 is F15 and 34 is F20.
  switch (n) {
    case 1:
    case 7: return KeyEvent::key(KeyCode::Home, modifiers);
    case 2: return KeyEvent::key(KeyCode::Insert, modifiers);
    case 3: return KeyEvent::key(KeyCode::Delete, modifiers);
    case 4:
    case 8: return KeyEvent::key(KeyCode::End, modifiers);
    case 5: return KeyEvent::key(KeyCode::PageUp, modifiers);
    case 6: return KeyEvent::key(KeyCode::PageDown, modifiers);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return KeyEvent::function(static_cast<std::uint8_t>(n - 10), modifiers);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return KeyEvent::function(static_cast<std::uint8_t>(n - 11), modifiers);
    case 23:
    case 24:
    case 25:
    case 26: return KeyEvent::function(static_cast<std::uint8_t>(n - 12), modifiers);
    case 28:
    case 29: return KeyEvent::function(static_cast<std::uint8_t>(n - 13), modifiers);
    case 31:
    case 32:
    case 33:
    case 34: return KeyEvent::function(static_cast<std::uint8_t>(n - 14), modifiers);
    default: return std::nullopt;
  }
}

// Letter finals of CSI and SS3 keys.
std::optional<KeyEvent> letter_key(char final, std::uint8_t modifiers) {
  switch (final) {
    case 'A': return KeyEvent::key(KeyCode::Up, modifiers);
    case 'B': return KeyEvent::key(KeyCode::Down, modifiers);
    case 'C': return KeyEvent::key(KeyCode::Right, modifiers);
    case 'D': return KeyEvent::key(KeyCode::Left, modifiers);
    case 'H': return KeyEvent::key(KeyCode::Home, modifiers);
    case 'F': return KeyEvent::key(KeyCode::End, modifiers);
    case 'P': return KeyEvent::function(1, modifiers);
    case 'Q': return KeyEvent::function(2, modifiers);
    case 'R': return KeyEvent::function(3, modifiers);
    case 'S': return KeyEvent::function(4, modifiers);
    // The sequence itself need not carry a modifier, so Shift is added here to match the BackTab
    // from key_from_code.
    case 'Z': return KeyEvent::key(KeyCode::BackTab, modifiers | SHIFT);
    case 'M': return KeyEvent::key(KeyCode::Enter, modifiers);  // keypad Enter (SS3)
    default: return std::nullopt;
  }
}

// Parameters split at ';', each split at ':'; empty fields are 0.
using Params = std::vector<std::vector<unsigned>>;
std::optional<Params> parse_params(std::string_view s) {
  // Starts with one field holding 0, so even an empty string gives one parameter. "97:65;2:3"
  // gives {97, 65} and {2, 3}.
  Params out(1, std::vector<unsigned>(1, 0));
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      auto& v = out.back().back();
      // Checked before the multiplication: the largest value let through grows to 100000009, which
      // fits in 32 bits.
      if (v > 10000000) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    } else if (c == ';') {
      out.emplace_back(1, 0);
    } else if (c == ':') {
      out.back().push_back(0);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

unsigned param(const Params& p, std::size_t i, std::size_t sub = 0, unsigned fallback = 0) {
  // The fallback covers only a field that is absent; one that is present but empty has already
  // been parsed as 0.
  if (i >= p.size() || sub >= p[i].size()) return fallback;
  return p[i][sub];
}

// Button code of the X10, urxvt and SGR reports (already without the offset).
std::optional<MouseEvent> mouse_from(unsigned cb, unsigned x, unsigned y, bool release) {
  MouseEvent m;
  // Reports count from 1 and events from 0, so column 10 becomes 9. A zero stays 0 instead of
  // wrapping, and large values are clamped to fit 16 bits.
  m.column = static_cast<std::uint16_t>(x > 0 ? std::min(x - 1, 65535u) : 0);
  m.row = static_cast<std::uint16_t>(y > 0 ? std::min(y - 1, 65535u) : 0);
  if (cb & 4) m.modifiers |= SHIFT;
  if (cb & 8) m.modifiers |= ALT;
  if (cb & 16) m.modifiers |= CONTROL;
  const unsigned button = cb & 3;
  // With this bit set the low two bits name a wheel direction, not a button: 64 is up and 65 is
  // down.
  if (cb & 64) {
    static constexpr MouseEventKind wheel[] = {MouseEventKind::ScrollUp, MouseEventKind::ScrollDown,
                                               MouseEventKind::ScrollLeft, MouseEventKind::ScrollRight};
    m.kind = wheel[button];
    return m;
  }
  // Value 3 means no particular button, so Left only fills the slot.
  static constexpr MouseButton buttons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::Left};
  m.button = buttons[button];
  // Motion is tested before release, since 35 is 32 + 3: the pointer moving with no button held.
  // Without the motion bit, 3 is how reports lacking a separate release form say that a button
  // went up.
  if (cb & 32) {
    m.kind = button == 3 ? MouseEventKind::Moved : MouseEventKind::Drag;
  } else if (release || button == 3) {
    m.kind = MouseEventKind::Up;
  } else {
    m.kind = MouseEventKind::Down;
  }
  return m;
}

Parsed parse_csi(std::string_view s, bool final) {
  // s starts with ESC '['.
  if (s.size() < 3) return final ? skip(s.size()) : incomplete();
  const char first = s[2];
  // Must be handled before the general scan, which would take 'M' as the final byte and leave the
  // three data bytes to be read as typed characters.
  if (first == 'M') {  // X10 mouse: three bytes follow, each offset by 32
    if (s.size() < 6) return final ? skip(s.size()) : incomplete();
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(3) < 32 || b(4) < 32 || b(5) < 32) return skip(6);
    auto m = mouse_from(b(3) - 32u, b(4) - 32u, b(5) - 32u, false);
    return m ? event(*m, 6) : skip(6);
  }
  if (first == '[') {  // Linux console F1..F5
    if (s.size() < 4) return final ? skip(s.size()) : incomplete();
    if (s[3] >= 'A' && s[3] <= 'E') return event(KeyEvent::function(static_cast<std::uint8_t>(s[3] - 'A' + 1)), 4);
    return skip(4);
  }
  std::size_t end = 2;
  while (end < s.size() && !(s[end] >= 0x40 && s[end] <= 0x7e)) {
    // A control byte ends the broken sequence but is not consumed, so in ESC [ 1 ESC [ A the first
    // three bytes are dropped and the rest still reads as Up.
    if (static_cast<unsigned char>(s[end]) < 0x20 || end > kMaxCsi) return skip(end);
    ++end;
  }
  // No final byte yet: wait for it, or on flush drop the fragment so that its bytes don't turn
  // into typed text.
  if (end >= s.size()) return final ? skip(s.size()) : incomplete();
  const std::size_t used = end + 1;
  const char fin = s[end];
  std::string_view body = s.substr(2, end - 2);
  const bool sgr_mouse = body.starts_with('<');
  if (sgr_mouse) body.remove_prefix(1);
  // These markers open terminal replies, such as device attributes, so the whole sequence is
  // consumed and gives no event.
  if (!body.empty() && (body.front() == '?' || body.front() == '>' || body.front() == '=')) return skip(used);
  auto params = parse_params(body);
  if (!params) return skip(used);
  const auto& p = *params;
  if (sgr_mouse) {
    if (fin != 'M' && fin != 'm') return skip(used);
    // Only this form names the button on release, by ending in 'm' instead of 'M'.
    auto m = mouse_from(param(p, 0), param(p, 1), param(p, 2), fin == 'm');
    return m ? event(*m, used) : skip(used);
  }
  if (fin == 'I' && body.empty()) return event(FocusEvent{true}, used);
  if (fin == 'O' && body.empty()) return event(FocusEvent{false}, used);
  if (fin == 'M' && p.size() == 3) {  // urxvt mouse
    const unsigned cb = param(p, 0);
    // Here only the button code carries the offset of 32; the coordinates are plain numbers. The
    // check keeps the subtraction below from wrapping.
    if (cb < 32) return skip(used);
    auto m = mouse_from(cb - 32, param(p, 1), param(p, 2), false);
    return m ? event(*m, used) : skip(used);
  }
  if (fin == '~') {
    const unsigned n = param(p, 0);
    // used ends right after the marker, so the next byte decode looks at is the first of the
    // pasted text.
    if (n == 200) return {Outcome::PasteStart, used, std::nullopt};
    if (n == 27) {  // modifyOtherKeys
      // The modifier comes before the key code: CSI 27;5;105~ is Ctrl+I, told apart from Tab.
      auto key = key_from_code(param(p, 2), modifiers_from(param(p, 1)));
      return key ? event(*key, used) : skip(used);
    }
    auto key = tilde_key(n, modifiers_from(param(p, 1)));
    return key ? event(*key, used) : skip(used);
  }
  if (fin == 'u') {  // kitty keyboard protocol
    const unsigned code = param(p, 0);
    const unsigned mods = param(p, 1, 0, 1);
    // The event kind is a sub-field of the modifiers: in CSI 97:65;2:3u the code is 97 with
    // shifted form 65, the modifier is Shift and kind 3 is a release. A missing kind counts as a
    // press.
    const unsigned kind = param(p, 1, 1, 1);
    auto key = key_from_code(code, modifiers_from(mods));
    if (!key) return skip(used);
    // The shifted form, when the terminal reports it, beats our own guess.
    if (const unsigned shifted = param(p, 0, 1);
        key->code == KeyCode::Char && (key->modifiers & SHIFT) && shifted >= 32 && shifted <= 0x10ffff) {
      key->ch = shifted;
    }
    key->kind = kind == 2 ? KeyEventKind::Repeat : kind == 3 ? KeyEventKind::Release : KeyEventKind::Press;
    key->state = lock_state_from(mods);
    return event(*key, used);
  }
  // The modifier is the second parameter, so CSI 1;5A is Ctrl+Up and a bare CSI A has none.
  auto key = letter_key(fin, modifiers_from(param(p, 1)));
  return key ? event(*key, used) : skip(used);
}

Parsed parse_ss3(std::string_view s, bool final) {
  // s starts with ESC 'O'; some terminals put a modifier digit in between.
  std::size_t i = 2;
  // At most two digits are read, so ESC O 5 P is Ctrl+F1; with no digit the value stays 0, which
  // means no modifiers.
  unsigned mods = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 4) mods = mods * 10 + static_cast<unsigned>(s[i++] - '0');
  if (i >= s.size()) return final ? skip(s.size()) : incomplete();
  auto key = letter_key(s[i], modifiers_from(mods));
  return key ? event(*key, i + 1) : skip(i + 1);
}

// One plain character, control byte or UTF-8 sequence at the start of s.
Parsed parse_plain(std::string_view s, bool final) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7f) return event(control_key(b), 1);
  // Legacy input sends no modifier for capitals, so Shift is inferred from the letter.
  if (b < 0x80) return event(char_key(static_cast<char32_t>(b), b >= 'A' && b <= 'Z' ? SHIFT : 0), 1);
  // The lead byte gives the sequence length. A stray continuation byte needs only itself, so it
  // never waits.
  const std::size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  if (s.size() < need && !final) {
    // Wait for the rest only while the bytes so far can still form a sequence.
    bool continuation = true;
    for (std::size_t k = 1; k < s.size(); ++k) continuation &= (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80;
    if (continuation && need > 1) return incomplete();
  }
  std::size_t i = 0;
  const char32_t cp = core::text::next_char(s, i);
  // next_char moves i past what it read, and that distance becomes the bytes used.
  return event(KeyEvent::character(cp), i);
}

// ESC alone, or ESC with the CSI or SS3 introducer after it; nullopt when
// the ESC stands before anything else.
std::optional<Parsed> parse_escape(std::string_view s, bool final) {
  // A lone ESC may be the key or the start of a sequence split between reads; only flush settles
  // it as the key.
  if (s.size() == 1) return final ? event(KeyEvent::key(KeyCode::Esc), 1) : incomplete();
  if (s[1] == '[') {
    auto r = parse_csi(s, final);
    // On flush, ESC [ with nothing after it was a typed Alt+[, which parse_csi can only report as
    // skipped.
    if (r.outcome == Outcome::Skip && final && r.used == s.size() && s.size() == 2) {
      return event(KeyEvent::character('[', ALT), 2);
    }
    return r;
  }
  if (s[1] == 'O') {
    // The same for ESC O; the capital adds Shift, as in parse_plain.
    if (s.size() == 2 && final) return event(KeyEvent::character('O', ALT | SHIFT), 2);
    return parse_ss3(s, final);
  }
  return std::nullopt;
}

Parsed parse_one(std::string_view s, bool final) {
  if (s[0] != kEsc) return parse_plain(s, final);
  if (auto sequence = parse_escape(s, final)) return *sequence;
  // ESC before anything else is Alt, once: after ESC ESC the second is the
  // Esc key unless a sequence starts there, so a run of ESC bytes is read a
  // pair at a time rather than as one prefix as deep as the run.
  const std::string_view rest = s.substr(1);
  // ESC ESC [ A gives Alt+Up and uses four bytes, while ESC ESC x gives Alt+Esc and leaves x for
  // the next call. rest is not empty, because parse_escape has already answered for a lone ESC.
  auto inner = rest[0] != kEsc ? parse_plain(rest, final)
                               : parse_escape(rest, final).value_or(event(KeyEvent::key(KeyCode::Esc), 1));
  // Nothing is used, not even the first ESC, so the next feed parses the whole sequence again with
  // its Alt prefix.
  if (inner.outcome == Outcome::Incomplete) return inner;
  if (inner.outcome == Outcome::Event) {
    if (auto* key = std::get_if<KeyEvent>(&*inner.event)) {
      key->modifiers |= ALT;
      return event(*key, inner.used + 1);
    }
    // Mouse and focus events pass through without Alt; only the extra ESC is counted.
    return event(std::move(*inner.event), inner.used + 1);
  }
  return skip(inner.used + 1);
}

}  // namespace

void InputDecoder::take_paste(std::vector<InputEvent>& out) {
  // The end marker may straddle two reads: search from just before the new bytes.
  const auto end = buffer_.find(kPasteEnd);
  if (end == std::string::npos) {
    // The last five bytes may be the start of the six-byte end marker, so they stay in the buffer
    // until more input shows whether they are text.
    const std::size_t keep = std::min(buffer_.size(), kPasteEnd.size() - 1);
    paste_.append(buffer_, 0, buffer_.size() - keep);
    buffer_.erase(0, buffer_.size() - keep);
    if (paste_.size() >= kMaxPasteBytes) {
      // No end marker in 16 MiB: hand over what came rather than grow without
      // bound. What follows is still pasted text, never keys.
      out.emplace_back(PasteEvent{paste_.substr(0, kMaxPasteBytes)});
      paste_.erase(0, kMaxPasteBytes);
    }
    return;
  }
  paste_.append(buffer_, 0, end);
  buffer_.erase(0, end + kPasteEnd.size());
  std::string text = std::move(paste_);
  // A moved-from string has no guaranteed content, so it is emptied for the next paste.
  paste_.clear();
  in_paste_ = false;
  // One large read can bring in more than the limit, so the text goes out in pieces. The last
  // piece is sent even when empty, so an empty paste still gives an event.
  while (text.size() > kMaxPasteBytes) {
    out.emplace_back(PasteEvent{text.substr(0, kMaxPasteBytes)});
    text.erase(0, kMaxPasteBytes);
  }
  out.emplace_back(PasteEvent{std::move(text)});
}

void InputDecoder::decode(std::vector<InputEvent>& out, bool final) {
  std::size_t pos = 0;
  while (true) {
    if (in_paste_) {
      // take_paste searches from the start of the buffer, so what has already been decoded, the
      // start marker included, must go first.
      buffer_.erase(0, pos);
      pos = 0;
      take_paste(out);
      // Still no end marker: the buffer now holds only the held-back tail. Otherwise the loop goes
      // on with the keys typed after the paste.
      if (in_paste_) return;
      continue;
    }
    if (pos >= buffer_.size()) break;
    auto r = parse_one(std::string_view(buffer_).substr(pos), final);
    // Happens only when final is false, since the parsers settle every fragment on flush.
    if (r.outcome == Outcome::Incomplete) break;
    pos += r.used;
    if (r.outcome == Outcome::Event) out.push_back(std::move(*r.event));
    if (r.outcome == Outcome::PasteStart) in_paste_ = true;
  }
  // Consumed bytes are erased once at the end, not after each event; an incomplete sequence stays
  // at the front for the next feed.
  buffer_.erase(0, pos);
}

std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
  std::vector<InputEvent> out;
  buffer_.append(bytes);
  decode(out, false);
  return out;
}

std::vector<InputEvent> InputDecoder::flush() {
  std::vector<InputEvent> out;
  // Inside a paste the held-back bytes may be half of the end marker, so they wait for the next
  // feed.
  if (!in_paste_) decode(out, true);
  return out;
}

std::vector<InputEvent> decode_input(std::string_view bytes) {
  InputDecoder decoder;
  auto out = decoder.feed(bytes);
  // The input is complete, so a trailing ESC is settled at once as the Esc key.
  auto rest = decoder.flush();
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace tamsu::tui::terminal
