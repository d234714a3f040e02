#pragma once
// The name of the user's own local agent: checked, saved as `agent_name` in
// the global settings (under the settings lock, so a skill switch or another
// rename at the same moment keeps its change), then shown by every loaded
// session's persona block at once.

#include <string>
#include <string_view>

namespace tamsu::desktop::chat::agent_identity {

inline constexpr std::size_t kMaxAgentNameChars = 120;

// The trimmed name, or "Agent name is required.", "Agent name must be 120
// characters or fewer.", "Agent name cannot contain control characters."
// (thrown as std::invalid_argument), tested in that order.
std::string normalized_agent_name(std::string_view name);

// Saves the normalized name as the global `agent_name`; returns it.
std::string save_agent_name(std::string_view name);

}  // namespace tamsu::desktop::chat::agent_identity
