#pragma once
// The canonical JSON text that request hashes and prefix comparisons are made
// over: no white space, object members sorted by the bytes of their keys,
// strings with the standard escapes only, numbers in the system's one form.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::monitor {

// Appends the canonical form of `value` to `out`.
void write_canonical_json(const nlohmann::json& value, std::string& out);

// The canonical form of a value given in its ordinary JSON form.
std::string canonical_json_from_serializable(const nlohmann::json& value);

// Bytes / 3.45 for a model id containing "claude", else bytes / 4, rounded up.
std::uint64_t estimate_tokens_from_bytes_for_model(std::uint64_t bytes, std::string_view model);

}  // namespace tamsu::monitor
