#pragma once
// Small helpers of the credential code: saturating millisecond arithmetic,
// the clock and environment reads the credential rules share.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/stamp.hpp"

namespace tamsu::runtime::detail {

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}
// now + seconds × 1000, saturating.
inline std::int64_t after_seconds(std::int64_t now_ms, std::int64_t seconds) {
  return saturating_add(now_ms, saturating_mul(seconds, 1000));
}

// The variable when it is set and valid UTF-8 (an invalid value counts as unset).
std::optional<std::string> env_text(const std::string& name);

}  // namespace tamsu::runtime::detail
