#pragma once
// Who a desktop session answers: the runtime identity the interface sends
// with a request (admitted once per request id, never changing the agent or
// its owner), the execution policy that follows from it, the system prompt
// frozen at the first identity turn, and whether the session may observe a
// group. Everything lives in the session's entries; nothing in memory.

#include <optional>
#include <string_view>
#include <vector>

#include "tamsu/core/types/identity.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::desktop {

class DesktopRuntimeSession;

inline constexpr std::string_view kRuntimeIdentityType = "runtime_identity";
inline constexpr std::string_view kRuntimeIdentityPromptType = "runtime_identity_prompt";
inline constexpr std::string_view kGroupObservationScopeType = "group_observation_scope";

// Strict reader of an identity's JSON text (core::json::ReadError).
core::types::RuntimeIdentity parse_runtime_identity(std::string_view text);

// Admits the identities among the messages (role "runtimeIdentity").
void sync_runtime_identity(DesktopRuntimeSession& session, const std::vector<DesktopChatContextMessage>& messages);
// The newest admitted identity as a context message.
std::optional<DesktopChatContextMessage> runtime_identity_context(DesktopRuntimeSession& session);
// The session's own policy without an identity. With one, only a request by
// the owner who is signed in on this computer runs under it; every other
// request runs shared.
tools::ToolExecutionPolicy turn_execution_policy(DesktopRuntimeSession& session);
// Under an identity the first turn's system prompt is kept and reused.
void freeze_identity_prompt(DesktopRuntimeSession& session);
bool has_shared_observation_scope(DesktopRuntimeSession& session);

}  // namespace tamsu::runtime::desktop
