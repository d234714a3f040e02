/*
 * Reads an agent's model routing from JSON and derives the primary and fallback routes from it.
 * Values are stored as read and normalized only when a route is built, so the decision to retry
 * compares normalized values.
 */
#include "tamsu/desktop/chat/agent_routing.hpp"

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::chat::agent_prompt_runner {

namespace json = core::json;

DesktopAgentModelRouting read_desktop_agent_model_routing(const json::Value& v) {
  DesktopAgentModelRouting out;
  // Each reader keeps a reference to its slot in out, so it may only be used while out is alive.
  const auto text = [](std::optional<std::string>& slot) {
    return [&slot](const json::Value& x) { slot = json::read_optional(x, json::read_string); };
  };
  json::read_struct(v, "DesktopAgentModelRouting",
                    {
                        {"defaultModel", json::Optional, text(out.default_model)},
                        {"defaultAuthProvider", json::Optional, text(out.default_auth_provider)},
                        {"defaultAuthChoice", json::Optional, text(out.default_auth_choice)},
                        {"fallbackModel", json::Optional, text(out.fallback_model)},
                        {"fallbackAuthProvider", json::Optional, text(out.fallback_auth_provider)},
                        {"fallbackAuthChoice", json::Optional, text(out.fallback_auth_choice)},
                        {"thinking", json::Optional, text(out.thinking)},
                    },
                    {.positional = true});
  return out;
}

// Blank text and "default" both mean no choice: " default " is trimmed and yields nothing. The
// comparison is case-sensitive, so "Default" passes through as a value.
std::optional<std::string> normalize_agent_routing_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty() || trimmed == "default") return std::nullopt;
  return std::string(trimmed);
}

AgentRunRoute primary_route(const DesktopAgentModelRouting& routing) {
  return {normalize_agent_routing_value(routing.default_model),
          normalize_agent_routing_value(routing.default_auth_provider),
          normalize_agent_routing_value(routing.default_auth_choice), normalize_agent_routing_value(routing.thinking)};
}

// Thinking has no fallback of its own; both routes carry the same value, which is why
// should_try_agent_fallback doesn't compare it.
AgentRunRoute fallback_route(const DesktopAgentModelRouting& routing) {
  return {normalize_agent_routing_value(routing.fallback_model),
          normalize_agent_routing_value(routing.fallback_auth_provider),
          normalize_agent_routing_value(routing.fallback_auth_choice), normalize_agent_routing_value(routing.thinking)};
}

bool should_try_agent_fallback(bool first_run_succeeded, const AgentRunRoute& primary, const AgentRunRoute& fallback) {
  if (first_run_succeeded || !fallback.model) return false;
  // Without a primary model the first run used the session's own model, which isn't known here, so
  // the fallback counts as different.
  if (!primary.model) return true;
  // The same model is worth a second run only with another provider or choice.
  return primary.model != fallback.model || primary.auth_provider != fallback.auth_provider ||
         primary.auth_choice != fallback.auth_choice;
}

}  // namespace tamsu::desktop::chat::agent_prompt_runner
