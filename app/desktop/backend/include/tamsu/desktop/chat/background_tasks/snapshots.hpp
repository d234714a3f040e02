#pragma once
// What the interface shows of model-created subsessions: their ids, and one
// subsession's stored state brought up to date with its live turn (the same
// turn the child-agent runner's inspect reports: the session's background
// turn that started last).

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::core::json {
class Writer;
}

namespace tamsu::desktop::chat::background_tasks::snapshots {

// JSON: every key in this order, `turnId` and `parentRequestId` null when absent.
struct DesktopSubsessionSnapshot {
  bool can_resume = false;
  std::optional<std::string> turn_id{};
  core::json::Tree activity{};
  std::string session_id{};
  std::string parent_session_id{};
  std::optional<std::string> parent_request_id{};
  std::string title{};
  std::string status{};
  std::vector<rd::BackgroundSessionMessage> messages{};
  bool operator==(const DesktopSubsessionSnapshot&) const = default;
};
void write_json(core::json::Writer& w, const DesktopSubsessionSnapshot& v);
std::string to_json_text(const DesktopSubsessionSnapshot& v);

// desktop_chat_subsession_ids. Throws ChatError with the store's sentence.
asio::awaitable<std::vector<std::string>> subsession_ids();

// desktop_chat_subsession_snapshot: the stored snapshot ("Subsession not
// found", "Session is not a model-created subsession", "Subsession parent is
// missing"), resumable when loaded; with a live turn its id, its tools as
// the activity, its status and, while it runs, its reply so far in place of
// the messages after the last user message.
asio::awaitable<DesktopSubsessionSnapshot> subsession_snapshot(const DesktopChatManager& manager,
                                                               std::string session_id);

}  // namespace tamsu::desktop::chat::background_tasks::snapshots
