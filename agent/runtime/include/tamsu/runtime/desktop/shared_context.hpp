#pragma once
// The conversation around a desktop session that answers among other people
// and agents: the interface's context messages recorded once each as hidden
// entries, the boundary and digest of a shared (group) request, which
// history images are visible, which group session the agent may observe, and
// previews of shared attachments. Everything is read from and written to the
// session's entries; the newest entry of a type wins.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::runtime::desktop {

class DesktopRuntimeSession;

inline constexpr std::string_view kCloudAgentContextMessageType = "cloud_agent_context_message";
inline constexpr std::string_view kSharedContextBoundaryType = "shared_context_boundary";
inline constexpr std::string_view kSharedRecentMessagesType = "shared_recent_messages";
inline constexpr std::string_view kSharedAttachmentReferencesType = "shared_attachment_references";
inline constexpr std::string_view kHistoryImageVisibilityType = "history_image_visibility";

// Messages of the group digest, and how much of each line's author and text.
inline constexpr std::size_t kRecentMessagesLimit = 8;
inline constexpr std::size_t kRecentAuthorChars = 80;
inline constexpr std::size_t kRecentTextChars = 800;

struct GroupObservationScope {
  std::string session_id;
  std::optional<std::string> directory;
  bool operator==(const GroupObservationScope&) const = default;
};

// Records the conversation messages not recorded before (by their cloud
// message id), sets the dynamic system context and admits the identities;
// the number recorded.
std::size_t sync_context_messages(DesktopRuntimeSession& session,
                                  const std::vector<DesktopChatContextMessage>& messages);
// A shared request: a boundary and the digest of the recent group messages,
// once per request id.
void sync_shared_context_messages(DesktopRuntimeSession& session,
                                  const std::vector<DesktopChatContextMessage>& messages);

// An empty array when none is stored or it does not read.
nlohmann::json history_image_visibility(DesktopRuntimeSession& session);
// Writes only a changed value.
void set_history_image_visibility(DesktopRuntimeSession& session, const nlohmann::json& value);

// Without a session id the stored scope. With one, the scope for that
// session (the stored directory kept when the id is the stored one), stored
// when it differs. A stored scope without a usable session id counts as none.
std::optional<GroupObservationScope> group_observation_context(DesktopRuntimeSession& session,
                                                               std::optional<std::string> session_id,
                                                               std::optional<std::string> directory);

void append_shared_attachment_preview(DesktopRuntimeSession& session, std::string preview);

}  // namespace tamsu::runtime::desktop
