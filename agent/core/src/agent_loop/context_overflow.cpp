#include "tamsu/core/agent_loop/context_overflow.hpp"

#include <array>
#include <string>

namespace tamsu::core::agent_loop {
namespace {

// Unicode lower-casing as far as it matters for ASCII phrases: ASCII letters,
// plus the only two other code points whose lower case holds ASCII letters
// (KELVIN SIGN becomes "k"; LATIN CAPITAL I WITH DOT ABOVE becomes "i" and a
// combining dot). Every other character cannot take part in a match, so it is
// kept as it is.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::array<std::string_view, 5> kOverflowPhrases = {
    "context_length_exceeded", "maximum context length", "too many tokens", "request too large", "prompt is too long",
};

}  // namespace

bool is_context_overflow(std::string_view error_text) {
  const std::string lowered = lower_for_matching(error_text);
  for (auto phrase : kOverflowPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return lowered.find("400") != std::string::npos && lowered.find("token") != std::string::npos;
}

}  // namespace tamsu::core::agent_loop
