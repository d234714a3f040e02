#pragma once
// The hook events the agent hands to plugins.
//
// Each kind carries copies of what its sender knew at that moment; the plugin
// host turns an event into its JSON form. JSON values are boxed trees
// (core::json::Tree), so this header needs only the JSON declarations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/core/types/content.hpp"
#include "tamsu/core/types/messages.hpp"

namespace tamsu::hooks {

struct Event {
  struct SessionStart {
    bool operator==(const SessionStart&) const = default;
  };
  struct SessionShutdown {
    bool operator==(const SessionShutdown&) const = default;
  };
  struct SessionBeforeCompact {
    std::string first_kept_entry_id;
    std::uint64_t tokens_before = 0;
    bool operator==(const SessionBeforeCompact&) const = default;
  };
  struct SessionCompact {
    bool from_plugin = false;
    bool operator==(const SessionCompact&) const = default;
  };
  struct SessionBeforeTree {
    std::string target_id;
    std::optional<std::string> old_leaf_id;
    bool operator==(const SessionBeforeTree&) const = default;
  };
  struct SessionTree {
    std::optional<std::string> new_leaf;
    std::optional<std::string> old_leaf;
    bool operator==(const SessionTree&) const = default;
  };
  struct BeforeAgentStart {
    std::string prompt;
    std::string system_prompt;
    bool operator==(const BeforeAgentStart&) const = default;
  };
  struct AgentEnd {
    bool operator==(const AgentEnd&) const = default;
  };
  struct TurnStart {
    std::uint32_t turn_index = 0;
    bool operator==(const TurnStart&) const = default;
  };
  struct TurnEnd {
    std::uint32_t turn_index = 0;
    bool operator==(const TurnEnd&) const = default;
  };
  struct ToolExecutionStart {
    std::string tool_call_id;
    std::string tool_name;
    core::json::Tree input;
    bool operator==(const ToolExecutionStart&) const = default;
  };
  struct ToolExecutionUpdate {
    std::string tool_call_id;
    std::string tool_name;
    core::json::Tree input;
    core::json::Tree partial_result;
    bool operator==(const ToolExecutionUpdate&) const = default;
  };
  struct ToolCall {
    std::string tool_call_id;
    std::string tool_name;
    core::json::Tree input;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string tool_name;
    core::json::Tree input;
    std::vector<core::types::ContentBlock> content;
    core::json::OptionalTree details;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  // The same fields as ToolResult, sent once the call has ended.
  struct ToolExecutionEnd {
    std::string tool_call_id;
    std::string tool_name;
    core::json::Tree input;
    std::vector<core::types::ContentBlock> content;
    core::json::OptionalTree details;
    bool is_error = false;
    bool operator==(const ToolExecutionEnd&) const = default;
  };
  struct Context {
    std::vector<core::types::AgentMessage> messages;
    bool operator==(const Context&) const = default;
  };
  struct BeforeProviderRequest {
    core::json::Tree payload;
    bool operator==(const BeforeProviderRequest&) const = default;
  };
  struct Input {
    std::string text;
    std::string source;
    bool operator==(const Input&) const = default;
  };

  // In the order of the kinds' names in `kind_name`.
  using Variant =
      std::variant<SessionStart, SessionShutdown, SessionBeforeCompact, SessionCompact, SessionBeforeTree, SessionTree,
                   BeforeAgentStart, AgentEnd, TurnStart, TurnEnd, ToolExecutionStart, ToolExecutionUpdate, ToolCall,
                   ToolResult, ToolExecutionEnd, Context, BeforeProviderRequest, Input>;
  Variant value;

  Event() = default;
  template <class T,
            class = std::enable_if_t<std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::decay_t<T>, Event>>>
  Event(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const Event&) const = default;
};

// The plugins' name of the kind: "session_start", "tool_call", ...
std::string_view event_type(const Event& event);
// The kind as the code names it: "SessionStart", "ToolCall", ...
std::string_view event_kind_name(const Event& event);

// Kind and fields for log lines, e.g. `TurnStart { turn_index: 2 }` or
// `SessionStart`. Texts are quoted, JSON values written compactly; a long
// value is cut (a provider payload can be megabytes) and messages are counted.
std::string describe_event(const Event& event);

}  // namespace tamsu::hooks
