#include "tamsu/tools/text/trim.hpp"

#include "tamsu/tools/text.hpp"
#include "text/unicode.hpp"

namespace tamsu::tools::text {

std::string truncate_chars_trimmed(std::string_view text, std::size_t limit) {
  return std::string(detail::trim_unicode(detail::take_chars(text, limit)));
}

std::string lossy_trimmed(std::string_view bytes) {
  std::string decoded = utf8_lossy(bytes);
  return std::string(detail::trim_unicode(decoded));
}

}  // namespace tamsu::tools::text
