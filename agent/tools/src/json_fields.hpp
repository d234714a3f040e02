#pragma once
// Small pieces shared by the tools' record readers and writers.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::tools::detail {

// The value, or JSON null when absent.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A plain enumeration in the forms a model may send: its name, an object
// holding the name as its only key (with null), and where allowed its
// position in the declaration.

inline std::size_t read_unit_enum(const core::json::Value& v, std::span<const std::string_view> names,
                                  std::string_view expecting, bool accept_index) {
  namespace json = core::json;
  switch (v.kind()) {
    case json::Value::Kind::String: return json::read_enum(v, names, expecting);
    case json::Value::Kind::PosInt:
    case json::Value::Kind::NegInt:
      if (!accept_index) break;
      if (v.kind() == json::Value::Kind::PosInt && v.as_pos_int() < names.size()) {
        return static_cast<std::size_t>(v.as_pos_int());
      }
      json::fail_invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size()));
    case json::Value::Kind::Object: {
      if (v.members().size() != 1) json::fail_invalid_value(v, "map with a single key");
      const json::Member& only = v.members().front();
      json::Value key = json::Value::string(only.key);
      key.set_position(only.key_position);
      std::size_t index = json::read_enum(key, names, expecting);
      if (!only.value.is_null()) json::fail_invalid_type(only.value, "unit variant");
      return index;
    }
    default: break;
  }
  json::fail_invalid_type(v, expecting);
}

}  // namespace tamsu::tools::detail
