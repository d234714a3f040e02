#pragma once
// The transient draft: a fresh agent runtime without a stored session, held
// in the session table under "draft:local-chat", so a new chat is ready
// before anything is stored. At most one per process.

#include <filesystem>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"

namespace tamsu::desktop::chat {

// The draft's runtime, created (with the cloud scheduled-task runtime) when
// the table has none. Two first calls may both create one; the first one
// inserted is the one both get. A failed creation leaves no draft and
// throws ChatError with the bootstrap's sentence.
asio::awaitable<SharedRuntimeSession> ensure_transient_draft_runtime(const DesktopChatManager& manager,
                                                                     std::filesystem::path cwd);

// The global settings and the credential record a caller has already read.
struct ProfileReads {
  const core::settings::Settings& global;
  const runtime::login::AuthStore& auth;
};

// The chat state with the draft active: its detail without messages, titled
// "New session" and labelled "Draft", beside the lists the caller computed;
// its agent profile from `reads` when given.
asio::awaitable<DesktopChatState> build_transient_draft_chat_state(
    const DesktopChatManager& manager, std::filesystem::path cwd, std::vector<rd::DesktopChatSessionSummary> sessions,
    std::vector<rd::DesktopChatProjectGroup> projects, std::vector<rd::DesktopChatModelOption> model_options,
    std::optional<ProfileReads> reads = std::nullopt);

}  // namespace tamsu::desktop::chat
