#pragma once
// The model route of a one-shot agent prompt: the interface's routing with a
// default and a fallback choice, the route of one run built from it, and when
// the fallback run is made.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::chat::agent_prompt_runner {

// The interface's routing; every value optional.
struct DesktopAgentModelRouting {
  std::optional<std::string> default_model{};
  std::optional<std::string> default_auth_provider{};
  std::optional<std::string> default_auth_choice{};
  std::optional<std::string> fallback_model{};
  std::optional<std::string> fallback_auth_provider{};
  std::optional<std::string> fallback_auth_choice{};
  std::optional<std::string> thinking{};
  bool operator==(const DesktopAgentModelRouting&) const = default;
};

// An object with the seven camelCase keys (missing or null: absent; unknown
// keys ignored; a repeated key fails) or an array of exactly seven values.
DesktopAgentModelRouting read_desktop_agent_model_routing(const core::json::Value& v);

// One run's route; an absent value keeps the session's own setting.
struct AgentRunRoute {
  std::optional<std::string> model{};
  std::optional<std::string> auth_provider{};
  std::optional<std::string> auth_choice{};
  std::optional<std::string> thinking{};
  bool operator==(const AgentRunRoute&) const = default;
};

// Trimmed; absent when missing, blank or exactly "default".
std::optional<std::string> normalize_agent_routing_value(const std::optional<std::string>& value);

// Both routes normalised value by value, with the same thinking level.
AgentRunRoute primary_route(const DesktopAgentModelRouting& routing);
AgentRunRoute fallback_route(const DesktopAgentModelRouting& routing);

// No after a run that succeeded or when the fallback names no model; yes
// when the primary names none; otherwise whether model, auth provider or
// auth choice differ (the thinking level is not compared).
bool should_try_agent_fallback(bool first_run_succeeded, const AgentRunRoute& primary, const AgentRunRoute& fallback);

}  // namespace tamsu::desktop::chat::agent_prompt_runner
