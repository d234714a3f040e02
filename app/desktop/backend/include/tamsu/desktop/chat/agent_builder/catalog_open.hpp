#pragma once
// Opening a draft with its builder session (a desktop runtime session under
// the builder profile, working in the draft's workspace), and discarding a
// draft. The caller holds builder_mutation_lock; the chat manager's session
// map is locked only for a lookup, an insertion or a removal, never across
// the runtime's preparation. Failures throw BuilderError or pass the
// runtime's sentence on.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/chat/agent_builder/records.hpp"
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"
#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::desktop::chat {
class DesktopChatManager;
}

namespace tamsu::core::json {
class Writer;
}

namespace tamsu::desktop::chat::agent_builder {

struct DesktopAgentBuilderOpenResult {
  DesktopAgentBuilderStatus status;
  runtime::desktop::DesktopChatSessionDetail session;
};

void write_json(core::json::Writer& w, const DesktopAgentBuilderOpenResult& v);

// Prepares the draft's files (legacy move, builder skills, seed), writes
// builder.json and the association, and loads or creates its session.
asio::awaitable<DesktopAgentBuilderOpenResult> open_builder_metadata(const DesktopChatManager& manager,
                                                                     DesktopAgentBuilderMetadata metadata,
                                                                     std::optional<DesktopAgentBuilderSeed> seed,
                                                                     const core::Clock& clock);

asio::awaitable<DesktopAgentBuilderOpenResult> open_builder(const DesktopChatManager& manager, std::string target_key,
                                                            std::optional<DesktopAgentBuilderSeed> seed,
                                                            const core::Clock& clock);
asio::awaitable<DesktopAgentBuilderOpenResult> open_builder_session(const DesktopChatManager& manager,
                                                                    std::string target_key, std::string session_id,
                                                                    std::optional<DesktopAgentBuilderSeed> seed,
                                                                    const core::Clock& clock);
asio::awaitable<DesktopAgentBuilderOpenResult> recover_builder(const DesktopChatManager& manager,
                                                               std::string target_key, DesktopAgentBuilderSeed seed,
                                                               const core::Clock& clock);

// Refused while the builder session has a running turn, before anything
// changes. A workspace whose fingerprint cannot be computed can still be
// discarded; a computable one must match.
asio::awaitable<void> discard_draft(const DesktopChatManager& manager, std::string draft_id,
                                    std::string expected_fingerprint, const core::Clock& clock);

}  // namespace tamsu::desktop::chat::agent_builder
