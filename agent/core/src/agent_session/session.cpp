/*
 * Builds a session from its config: the state is filled first, then the subscription callback is
 * tied to the listener list, then the tool catalogue is worked out from the base, custom and
 * registered tools. Events reach listeners through one shared list whose mutex guards both adding
 * and calling them.
 */
#include "tamsu/core/agent_session/session.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::agent_session {

namespace {

// Listeners run in the order they subscribed, with the list's mutex held. That mutex is not
// recursive, so a listener must not subscribe to or emit on the same list.
void emit_to(ListenerList& list, const AgentSessionEvent& event) {
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const auto& listener : list.listeners) listener(event);
}

void build_tool_catalogue(AgentSessionState& state) {
  // A list that is set but empty means no base tools; only an unset one brings in the four
  // defaults.
  if (state.base_tool_names) {
    state.base_tools.clear();
    for (const auto& name : *state.base_tool_names) state.base_tools.push_back(BaseTool{name, std::nullopt});
  } else {
    state.base_tools = {
        {"read", std::nullopt}, {"bash", std::nullopt}, {"edit", std::nullopt}, {"write", std::nullopt}};
  }

  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::vector<ToolDefinitionEntry> entries;
  std::vector<ToolPromptSnippet> snippets;
  std::vector<ToolPromptGuideline> guidelines;

  // Base tools go in as given, repeats included.
  for (const auto& tool : state.base_tools) {
    names.push_back(tool.name);
    seen.insert(tool.name);
    entries.push_back(ToolDefinitionEntry{tool.name, tool.name, tool.detail});
  }
  for (const auto& tool : state.custom_tools) {
    // The first tool to claim a name keeps it: with the default base tools, a custom tool called
    // "read" is skipped.
    if (!seen.insert(tool.name).second) continue;
    names.push_back(tool.name);
    entries.push_back(ToolDefinitionEntry{tool.name, tool.name, tool.detail});
  }
  // A registered tool whose name is taken contributes nothing at all.
  for (const auto& tool : state.resources.registered_tools) {
    if (!seen.insert(tool.name).second) continue;
    names.push_back(tool.name);
    entries.push_back(ToolDefinitionEntry{tool.name, tool.name, std::nullopt});
    if (tool.prompt_snippet) {
      const std::string_view text = core::text::trim(*tool.prompt_snippet);
      if (!text.empty()) snippets.push_back(ToolPromptSnippet{tool.name, std::string(text)});
    }
    std::vector<std::string> lines;
    for (const auto& line : tool.prompt_guidelines) {
      const std::string_view text = core::text::trim(line);
      if (!text.empty()) lines.emplace_back(text);
    }
    if (!lines.empty()) guidelines.push_back(ToolPromptGuideline{tool.name, std::move(lines)});
  }

  // The filter narrows the active names only; definitions, snippets and guidelines still cover
  // disabled tools. An unset list keeps every name, an empty one removes them all, and the
  // catalogue's order is kept.
  if (state.enabled_tool_names) {
    const auto& enabled = *state.enabled_tool_names;
    std::erase_if(names, [&](const std::string& name) {
      return std::find(enabled.begin(), enabled.end(), name) == enabled.end();
    });
  }

  state.active_tool_names = std::move(names);
  state.tool_definitions = std::move(entries);
  state.tool_prompt_snippets = std::move(snippets);
  state.tool_prompt_guidelines = std::move(guidelines);
}

}  // namespace

std::function<void()> install_agent_subscription(std::shared_ptr<ListenerList> listeners) {
  // The callback owns a share of the list and holds no pointer to the session, so it stays valid
  // when the session is moved.
  return [listeners = std::move(listeners)] { emit_to(*listeners, AgentSessionEvent{AgentNotification{}}); };
}

AgentSession::AgentSession(AgentSessionConfig config) : state(AgentSessionState::from_config(std::move(config))) {
  // Needs the list that from_config has just created.
  state.agent_subscription = install_agent_subscription(state.listeners);
  build_tool_catalogue(state);
}

void AgentSession::emit_ref(const AgentSessionEvent& event) const { emit_to(*state.listeners, event); }

void AgentSession::subscribe(AgentSessionListener listener) {
  std::lock_guard<std::mutex> lock(state.listeners->mutex);
  state.listeners->listeners.push_back(std::move(listener));
}

}  // namespace tamsu::core::agent_session
