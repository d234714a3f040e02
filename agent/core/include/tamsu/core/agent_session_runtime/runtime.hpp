#pragma once
// The runtime side of an agent session: its messages, session-tree and
// bash-execution state, runtime events and the current model selection. The
// terminal program's session operations work on these parts.

#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/agent_session/events.hpp"
#include "tamsu/core/agent_session/models.hpp"
#include "tamsu/core/types/messages.hpp"

namespace tamsu::core::agent_session_runtime {

struct SessionTreeEntry {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  bool operator==(const SessionTreeEntry&) const = default;
};

struct SessionTreeState {
  std::vector<SessionTreeEntry> entries;
  std::optional<std::string> leaf_id;
  bool operator==(const SessionTreeState&) const = default;
};

struct BashExecutionState {
  std::vector<types::BashExecutionMessage> messages;
  std::optional<std::string> running_command;
  bool running = false;
  bool operator==(const BashExecutionState&) const = default;
};

class AgentSessionRuntime {
 public:
  // Empty state; the model selection is `model` with its flag zeroed.
  explicit AgentSessionRuntime(const std::optional<agent_session::ModelRef>& model);

  // Makes `model` the current selection, replacing the previous one.
  void set_model(agent_session::ModelRef model);
  const std::optional<agent_session::ModelRef>& model() const { return model_; }

  std::vector<types::AgentMessage> messages;
  SessionTreeState session_tree;
  BashExecutionState bash_execution;
  std::vector<agent_session::AgentSessionEvent> events;

 private:
  std::optional<agent_session::ModelRef> model_;
};

}  // namespace tamsu::core::agent_session_runtime
