#pragma once
// The one process-wide builder lock: every builder command holds it,
// exclusively, for its whole body (reading commands included), so builder
// commands run one at a time; the smoke test gives it up while the candidate
// runs. Lock order: this lock, then the chat manager's session map, then one
// runtime session's lock at a time.

#include <memory>

#include <asio/awaitable.hpp>

#include "tamsu/tools/file_queue.hpp"

namespace tamsu::desktop::chat::agent_builder::builder_mutation_lock {

// The gate itself, created on first use.
const std::shared_ptr<tools::AsyncGate>& gate();
// Waits for the lock; released when the hold is dropped or released.
asio::awaitable<tools::AsyncGate::Hold> acquire();

}  // namespace tamsu::desktop::chat::agent_builder::builder_mutation_lock
