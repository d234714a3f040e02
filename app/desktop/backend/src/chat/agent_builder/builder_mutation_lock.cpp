/*
 * A function-local static gives every caller the same gate, created on first use, so awaiting
 * acquire() yields an exclusive hold on it.
 */
#include "tamsu/desktop/chat/agent_builder/builder_mutation_lock.hpp"

namespace tamsu::desktop::chat::agent_builder::builder_mutation_lock {

const std::shared_ptr<tools::AsyncGate>& gate() {
  static const std::shared_ptr<tools::AsyncGate> kLock = tools::AsyncGate::create();
  return kLock;
}

asio::awaitable<tools::AsyncGate::Hold> acquire() { return tools::AsyncGate::acquire_exclusive(gate()); }

}  // namespace tamsu::desktop::chat::agent_builder::builder_mutation_lock
