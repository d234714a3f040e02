#pragma once
// Reading the model's arguments the lenient way the tools need: a value of the
// wrong JSON type counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamsu::tools::detail {

inline const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

inline const std::string* string_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer that is not negative; fractions, negatives and other types give nullopt.
inline std::optional<std::uint64_t> u64_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// True only for the JSON boolean true.
inline bool true_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace tamsu::tools::detail
