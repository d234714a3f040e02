/*
 * Rewrites text so that control characters appear as visible escapes instead of taking effect.
 * `show_controls` copies printable ASCII at once, then lets through what `keep` allows, and
 * decodes the remainder to escape controls and replace broken bytes.
 */
#include "tamsu/core/text/controls.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::text {
namespace {

// Byte length of the SGR sequence at `i`, or 0.
std::size_t sgr_length(std::string_view s, std::size_t i) {
  // The shortest sequence is ESC, '[' and 'm', which gives 3.
  if (i + 2 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  for (std::size_t k = i + 2; k < s.size(); ++k) {
    if (s[k] == 'm') return k - i + 1;
    // Parameter bytes lie in 0x30 to 0x3F. Another byte before the 'm' makes this a different
    // sequence, and its ESC is then not kept.
    if (s[k] < 0x30 || s[k] > 0x3F) return 0;
  }
  return 0;
}

}  // namespace

std::string visible_control(char32_t c) {
  switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto v = static_cast<unsigned>(c);
  // Two digits carry the low eight bits: U+001B gives \x1b and U+0085 gives \x85.
  return {'\\', 'x', kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
}

std::string show_controls(std::string_view text, KeptControls keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(text[i++]);
      continue;
    }
    if (keep != KeptControls::none) {
      if (byte == '\n' || byte == '\t') {
        out.push_back(text[i++]);
        continue;
      }
      // A CRLF pair becomes a single newline, while a lone CR goes on to be shown as \r.
      if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out.push_back('\n');
        i += 2;
        continue;
      }
      if (keep == KeptControls::styling) {
        if (const std::size_t n = sgr_length(text, i)) {
          out.append(text.substr(i, n));
          i += n;
          continue;
        }
      }
    }
    const std::size_t start = i;
    // Must be asked before `next_char` moves `i` past the sequence.
    const bool broken = sequence_length(text, i) == 0;
    const char32_t c = next_char(text, i);
    if (broken) {
      append_utf8(out, kReplacementChar);
    } else if (is_control(c)) {
      out += visible_control(c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace tamsu::core::text
