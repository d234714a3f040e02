#pragma once
// The optional text fields the skill records write: the value, or null.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/json/writer.hpp"

namespace tamsu::runtime::skills {

inline void write_optional(core::json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

}  // namespace tamsu::runtime::skills
