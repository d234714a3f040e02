/*
 * Finds UTF-8 character boundaries near a byte offset, joins result items into one text with a
 * truncation note, and decodes bytes leniently; the functions share no state.
 */
#include "tamsu/tools/text.hpp"

#include "tamsu/core/text/utf8_decoder.hpp"

namespace tamsu::tools {

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::size_t safe_char_boundary_at_or_before(std::string_view text, std::size_t index) {
  if (index >= text.size()) return index;
  // A character has at most three continuation bytes.
  std::size_t i = index;
  while (i > 0 && index - i < 3 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  // If the scan still ends on a continuation byte, the text is malformed there and the offset
  // comes back unmoved. In the three bytes of "aé", index 2 moves back to 1.
  return is_continuation(static_cast<unsigned char>(text[i])) ? index : i;
}

std::size_t safe_char_boundary_at_or_after(std::string_view text, std::size_t index) {
  if (index >= text.size()) return index;
  std::size_t i = index;
  while (i < text.size() && i - index < 3 && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

LimitedResults format_limited_results(const std::vector<std::string>& items, std::string_view empty_text,
                                      std::uint64_t limit) {
  LimitedResults out;
  if (items.empty()) {
    out.text = empty_text;
  } else {
    std::size_t total = 0;
    for (const auto& item : items) total += item.size() + 1;
    out.text.reserve(total + 64);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.text.push_back('\n');
      out.text += items[i];
    }
  }
  // Items are not cut here; reaching the limit exactly, as 10 items with limit 10 do, already
  // counts as truncated.
  out.truncated = items.size() >= limit;
  if (out.truncated) out.text += "\n\n[Results truncated at " + std::to_string(limit) + " matches]";
  return out;
}

std::string utf8_lossy(std::string_view s) {
  core::text::Utf8Decoder decoder;
  std::string out(decoder.decode(s));
  out += decoder.finish();
  return out;
}

}  // namespace tamsu::tools
