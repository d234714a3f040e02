#pragma once
// UTF-8 text at the level of characters (Unicode scalar values): decoding,
// validity, the White_Space property, trimming and cutting.
//
// Decoding is strict: overlong forms, surrogates and values past U+10FFFF are
// broken sequences. A byte that does not start a well-formed sequence counts
// as one character U+FFFD, which is never white space, so trimming keeps
// broken bytes and cutting by characters counts each of them once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::core::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// What starts at s[i] (`i` below s.size()), by the one set of rules every
// UTF-8 reader here follows.
struct Utf8Scan {
  enum class Kind {
    Valid,      // a well-formed sequence of `length` bytes
    Broken,     // no well-formed sequence: `length` is its maximal subpart (at
                // least 1), the bytes one U+FFFD stands for
    Truncated,  // the well-formed beginning of a sequence that `s` ends inside;
                // `length` is the bytes there
  };
  Kind kind;
  std::size_t length;
};

namespace detail {

// What a first byte says: the length of its sequence (0 when it starts none)
// and the range of the second byte, which narrows after E0 (overlong below),
// ED (surrogates above), F0 (overlong below) and F4 (past U+10FFFF above).
struct Utf8Lead {
  int length, lo, hi;
};
constexpr Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF) return {3, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF};
  if (b >= 0xF0 && b <= 0xF4) return {4, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF};
  return {0, 0, 0};
}
// The rest of scan_utf8: the sequence at s[i] is broken or cut short.
Utf8Scan scan_utf8_unusual(std::string_view s, std::size_t i);

}  // namespace detail

// The common case, a well-formed sequence, inline (always: GCC otherwise
// keeps it out of line), so that the readers which go through text a
// character at a time, the JSON writer among them, pay no call for each.
[[gnu::always_inline]] inline Utf8Scan scan_utf8(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const detail::Utf8Lead lead = detail::utf8_lead(p[0]);
  const auto second = [&] { return p[1] >= lead.lo && p[1] <= lead.hi; };
  const auto continued = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  switch (lead.length) {
    case 1: return {Utf8Scan::Kind::Valid, 1};
    case 2:
      if (left >= 2 && second()) return {Utf8Scan::Kind::Valid, 2};
      break;
    case 3:
      if (left >= 3 && second() && continued(2)) return {Utf8Scan::Kind::Valid, 3};
      break;
    case 4:
      if (left >= 4 && second() && continued(2) && continued(3)) return {Utf8Scan::Kind::Valid, 4};
      break;
    default: break;
  }
  return detail::scan_utf8_unusual(s, i);
}

// Byte length of the well-formed sequence starting at s[i], or 0 when the
// bytes there are not one (also when the text ends inside it).
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  const Utf8Scan scan = scan_utf8(s, i);
  return scan.kind == Utf8Scan::Kind::Valid ? scan.length : 0;
}

// The number of line feeds in `s`, counted sixteen bytes at a time: output
// and files of many short lines are counted at memory speed.
std::uint64_t count_line_feeds(std::string_view s);

// The line feeds of `s` before its first byte that is not ASCII, and where
// that byte is (s.size() when there is none): for text that is all ASCII,
// the common case, its check and its line count in one pass.
struct AsciiLineFeeds {
  std::uint64_t line_feeds = 0;
  std::size_t end = 0;
};
AsciiLineFeeds count_ascii_line_feeds(std::string_view s);

// The offset of the first byte at or after `i` that is not ASCII, or
// s.size(): most text is ASCII, skipped here many bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i);

// Offset of the first byte that does not start a well-formed sequence, or
// npos. With `tail`, a sequence cut short by the end of `s` is no error:
// `*tail` is where it starts (s.size() when there is none), for a reader that
// gets its text in pieces.
std::size_t find_invalid_utf8(std::string_view s, std::size_t* tail = nullptr);

// Decodes the character at s[i] and advances `i` past it (one byte and
// U+FFFD for a broken sequence). `i` must be below s.size().
char32_t next_char(std::string_view s, std::size_t& i);

bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of `c`; U+FFFD in place of a value that is no
// scalar value (a surrogate or past U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space at the start, the end, or both.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }
// The words of `s` between runs of White_Space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view s);

// ASCII white space (space, \t, \n, \v, \f, \r) only, for texts whose
// format defines no other.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
std::string_view trim_ascii(std::string_view s);
// A..Z as a..z; every other byte as it is.
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case; other bytes exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

std::size_t char_count(std::string_view s);
// The first `n` characters.
std::string_view take_chars(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that does not end inside a
// well-formed sequence.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace tamsu::core::text
