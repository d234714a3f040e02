#pragma once
// Small helpers of the credential code: Unicode white space trimming of
// UTF-8 text, saturating millisecond arithmetic, the clock and environment
// reads the credential rules share.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::cli::detail {

// Bytes of a White_Space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i);
// Bytes of a White_Space character ending just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end);

std::string_view trim(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }
std::string ascii_lowercase(std::string_view s);
bool is_valid_utf8(std::string_view s);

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

// The current UTC time in whole milliseconds since the epoch.
std::int64_t now_ms();

// The variable when it is set and valid UTF-8 (an invalid value counts as unset).
std::optional<std::string> env_text(const std::string& name);

}  // namespace tamsu::cli::detail
