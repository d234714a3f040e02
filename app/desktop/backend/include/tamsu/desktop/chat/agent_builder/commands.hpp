#pragma once
// The agent builder's desktop commands. Each reads its arguments first (an
// argument error answers before the builder lock is taken), then holds the
// builder lock for its whole body; the test command gives it up while the
// candidate runs. File work runs on the blocking pool.

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::chat::agent_builder {

// `clock` stamps `updatedAtMs`, `createdAtMs` and `testedAtMs`; it must
// outlive the registry's dispatcher.
void register_commands(shell::CommandRegistry& registry, const core::Clock& clock = core::system_clock());

}  // namespace tamsu::desktop::chat::agent_builder
