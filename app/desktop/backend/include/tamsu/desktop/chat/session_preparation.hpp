#pragma once
// Preparing a runtime session for one message: the private working folders
// of feature agents, the labels by which the local agent is mentioned, the
// "@" rule that loads a shared session's context, the calendar reader, and
// the whole preparation (session context in the system prompt, observation
// runtime, history image visibility, child-agent runner).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::desktop::chat {

// Trimmed; ASCII letters, digits and hyphens kept, every other character one
// underscore; "unknown" when nothing is left.
std::string sanitize_session_segment(std::string_view segment);
// APP_DATA_DIR (else the current folder) / "tamsu" / "agent-sessions" / the
// two sanitised segments, created. Throws ChatError with the system's text.
std::filesystem::path agent_session_cwd(std::string_view first, std::string_view second);

// Trimmed, ASCII letters lowered, white space runs as one space.
std::string normalize_mention_label(std::string_view label);
// "Tamsu", the agent profile's label, the folder names of its workspace root
// and of `folder`; sorted by normal form, one per normal form.
std::vector<std::string> local_agent_mention_labels(rd::DesktopRuntimeSession& session,
                                                    const std::filesystem::path& folder);
std::vector<std::string> mention_labels_from(std::string_view profile_label,
                                             const std::filesystem::path& workspace_root,
                                             const std::filesystem::path& folder);
// Forced, or an "@" (at the start or after white space) followed by a label
// and then the end, white space, one of ! , - . : ; ? or an em dash.
bool should_load_shared_session_context(bool force, std::string_view text, const std::vector<std::string>& labels);

// Prepares the locked session for one message, in this order: the group
// scope, the lease among the context messages, the observation session id,
// the session context of the system prompt, the calendar reader, the local or
// the run-bound cloud observation runtime (with the cloud's attachment
// preview), the history image visibility and the child-agent runner. Only a
// failing image-visibility refresh fails it (ChatError); then neither a new
// observation runtime nor a new child runner is installed.
asio::awaitable<void> prepare_desktop_session_for_send(std::filesystem::path cwd,
                                                       std::optional<std::string> requested_observation_session_id,
                                                       std::optional<std::string> requested_observation_directory,
                                                       DesktopChatManager manager, rd::DesktopRuntimeSession& session,
                                                       std::string message_text,
                                                       std::vector<rd::DesktopChatContextMessage> context_messages,
                                                       std::optional<std::string> parent_message_id);

namespace calendar_runtime {
// The cloud calendar reader for the session, scoped to a shared conversation
// and its request when the identity allows; none without a usable account.
tools::HostCallback<tools::calendar::ReadCalendarRequest, nlohmann::json> build(
    rd::DesktopRuntimeSession& session, const std::optional<std::string>& group_session_id);
}  // namespace calendar_runtime

}  // namespace tamsu::desktop::chat
