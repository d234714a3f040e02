#pragma once
// Typed reads of an OAuth entry's extras; a value of another JSON type counts as absent.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tamsu::runtime::login {

inline std::optional<std::string> extra_string(const nlohmann::json& extras, const char* key) {
  if (!extras.is_object()) return std::nullopt;
  auto it = extras.find(key);
  if (it == extras.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a whole number that fits in 64 signed bits.
inline std::optional<std::int64_t> extra_integer(const nlohmann::json& extras, const char* key) {
  if (!extras.is_object()) return std::nullopt;
  auto it = extras.find(key);
  if (it == extras.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace tamsu::runtime::login
