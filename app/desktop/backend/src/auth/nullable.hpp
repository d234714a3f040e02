#pragma once
// An optional value as JSON: the value, or null.

#include <optional>

#include <nlohmann/json.hpp>

namespace tamsu::desktop::auth::detail {

template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace tamsu::desktop::auth::detail
