/*
 * Keeps the runtime's current model. Construction takes over provider and id but sets the third
 * field to 0, whereas set_model stores its argument whole.
 */
#include "tamsu/core/agent_session_runtime/runtime.hpp"

#include <utility>

namespace tamsu::core::agent_session_runtime {

AgentSessionRuntime::AgentSessionRuntime(const std::optional<agent_session::ModelRef>& model) {
  if (model) model_ = agent_session::ModelRef{model->provider, model->id, 0};
}

void AgentSessionRuntime::set_model(agent_session::ModelRef model) { model_ = std::move(model); }

}  // namespace tamsu::core::agent_session_runtime
