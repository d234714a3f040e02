#pragma once
#include <cstddef>
#include <string_view>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::json {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  return ::tamsu::core::text::sequence_length(s, i);
}

}  // namespace tamsu::core::json
