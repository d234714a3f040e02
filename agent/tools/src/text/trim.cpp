/*
 * Small text helpers that return new strings and leave character decoding and trimming to the core
 * functions.
 */
#include "tamsu/tools/text/trim.hpp"

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools::text {

std::string to_lower(std::string_view text) { return core::text::lower_chars(text); }

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return "";
  std::size_t end = 0;
  char32_t first = core::text::next_char(text, end);
  // A genuine U+FFFD takes three bytes, so a width of one marks an undecodable byte and the text
  // is returned unchanged.
  if (first == 0xFFFD && end == 1) return std::string(text);  // not UTF-8 there
  std::string out;
  core::text::append_utf8(out, core::text::upper_char(first));
  out.append(text.substr(end));
  return out;
}

std::string truncate_chars_trimmed(std::string_view text, std::size_t limit) {
  // Cuts before trimming, so "  abc" with limit 3 gives "a".
  return std::string(core::text::trim(core::text::take_chars(text, limit)));
}

std::string lossy_trimmed(std::string_view bytes) {
  std::string decoded = utf8_lossy(bytes);
  return std::string(core::text::trim(decoded));
}

}  // namespace tamsu::tools::text
