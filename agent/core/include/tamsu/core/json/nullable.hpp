#pragma once
// A record's optional field written as its value, or as null when it has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tamsu/core/json/writer.hpp"

namespace tamsu::core::json {

template <class T>
Writer& nullable(Writer& w, std::string_view key, const std::optional<T>& value) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>,
                "a text or a 64-bit whole number");
  w.key(key);
  if (!value) return w.null();
  if constexpr (std::is_same_v<T, std::string>) {
    return w.string(*value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return w.i64(*value);
  } else {
    return w.u64(*value);
  }
}

}  // namespace tamsu::core::json
