#pragma once
// What an agent session holds: models in scope, queues, resources, the tool
// catalogue, the current model and thinking level, and its listeners.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/agent_session/events.hpp"
#include "tamsu/core/agent_session/models.hpp"
#include "tamsu/core/agent_session/tool_catalogue.hpp"
#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/core/thinking_level.hpp"
#include "tamsu/core/types/session_messages.hpp"

namespace tamsu::core::agent_session {

// A tool the session knows by name, with an optional detail text: a custom
// tool of the configuration, or a built-in tool of the catalogue (`BaseTool`).
struct AgentTool {
  std::string name;
  std::optional<std::string> detail;
  bool operator==(const AgentTool&) const = default;
};
using BaseTool = AgentTool;

// The listeners of a session, shared with its agent subscription. Listeners
// run while `mutex` is held, so one must not emit to or subscribe on the same
// session.
struct ListenerList {
  std::mutex mutex;
  std::vector<AgentSessionListener> listeners;
};

struct AgentSessionConfig {
  std::vector<ScopedModel> scoped_models;
  std::vector<AgentTool> custom_tools;
  std::string cwd;
  agent_session_extensions::SessionResourceBootstrap resources;
  std::optional<std::vector<std::string>> enabled_tool_names;
  // Absent: "read", "bash", "edit", "write".
  std::optional<std::vector<std::string>> base_tool_names;
  std::optional<ModelRef> model;
  std::optional<bool> start_flag;
  ThinkingLevel thinking_level = ThinkingLevel::Off;
};

struct AgentSessionState {
  std::vector<ScopedModel> scoped_models;
  std::vector<std::string> steering_queue;
  std::vector<std::string> follow_up_queue;
  std::vector<types::CustomMessage> custom_messages;
  std::vector<types::BashExecutionMessage> pending_bash_messages;
  // Sent together with the next prompt, which empties the list.
  std::vector<SessionMessage> pending_next_turn_messages;
  std::vector<AgentTool> custom_tools;
  std::vector<BaseTool> base_tools;
  std::string cwd;
  agent_session_extensions::SessionResourceBootstrap resources;
  std::vector<std::string> active_tool_names;
  std::vector<ToolDefinitionEntry> tool_definitions;
  std::vector<ToolPromptSnippet> tool_prompt_snippets;
  std::vector<ToolPromptGuideline> tool_prompt_guidelines;
  std::optional<std::vector<std::string>> enabled_tool_names;
  std::optional<std::vector<std::string>> base_tool_names;
  std::optional<ModelRef> model;
  ThinkingLevel thinking_level = ThinkingLevel::Off;
  // False for a fresh session, true for one rebuilt by a resource reload.
  bool start_flag = false;
  // Set only while a prompt's messages are being delivered.
  bool is_streaming = false;
  std::shared_ptr<ListenerList> listeners;
  // Relays the agent's notifications to the listeners.
  std::optional<std::function<void()>> agent_subscription;

  // The configured values, before the tool catalogue is built: queues and
  // catalogue empty, a new empty listener list, no agent subscription.
  static AgentSessionState from_config(AgentSessionConfig config);
};

}  // namespace tamsu::core::agent_session
