#pragma once
// The chat's session commands: open, prepare, create, read, rename, hide,
// move, reconfigure, fork and delete sessions. Every command that changes
// sessions answers the whole chat state with the affected session active.
// Each body throws ChatError with the one sentence the interface shows;
// what was done before a failure stays done.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/models.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat {

struct DesktopChatForkSessionResult {
  DesktopChatState state{};
  std::string forked_session_id{};
  std::string source_session_id{};
  std::string source_message_id{};
  std::string selected_text{};
  bool canonical_only = false;
  bool operator==(const DesktopChatForkSessionResult&) const = default;
};
void write_json(core::json::Writer& w, const DesktopChatForkSessionResult& v);

asio::awaitable<DesktopChatState> desktop_chat_state(DesktopChatManager manager,
                                                     std::optional<std::string> active_session_id);
asio::awaitable<void> desktop_chat_prepare_draft_session(DesktopChatManager manager);
asio::awaitable<DesktopChatState> desktop_chat_new_session(DesktopChatManager manager, bool independent,
                                                           std::optional<std::string> source_session_id);
asio::awaitable<DesktopChatState> desktop_chat_new_project_session(DesktopChatManager manager, std::string project_root,
                                                                   std::optional<std::string> title);
asio::awaitable<rd::DesktopChatSessionDetail> desktop_chat_session_detail(DesktopChatManager manager,
                                                                          std::string session_id);

// Renames exactly the session named: a loaded one, else one the desktop
// store holds ("Session not found" for a blank id or the draft key,
// "Session not found: {id}" for an id no store holds).
asio::awaitable<DesktopChatState> desktop_chat_rename_session(DesktopChatManager manager, std::string session_id,
                                                              std::string name);
asio::awaitable<DesktopChatState> desktop_chat_archive_session(DesktopChatManager manager, std::string session_id,
                                                               std::optional<std::string> active_session_id);
asio::awaitable<DesktopChatState> desktop_chat_move_session_to_project(DesktopChatManager manager,
                                                                       std::string session_id,
                                                                       std::string project_root);
asio::awaitable<DesktopChatState> desktop_chat_update_session_config(DesktopChatManager manager, std::string session_id,
                                                                     std::optional<std::string> model,
                                                                     std::optional<std::string> thinking);
asio::awaitable<DesktopChatForkSessionResult> desktop_chat_fork_session_from_message(DesktopChatManager manager,
                                                                                     std::string session_id,
                                                                                     std::string message_entry_id);

asio::awaitable<DesktopChatState> desktop_chat_delete_session_forever(DesktopChatManager manager,
                                                                      std::string session_id,
                                                                      std::optional<std::string> active_session_id);

// One whole turn, answered with the chat state once it has ended. It waits
// in the session's queue like a started turn (and turns started meanwhile
// wait for it), but has no turn record: it cannot be polled, renewed or
// cancelled. A run that saw a warning or error event answers its text.
asio::awaitable<DesktopChatState> desktop_chat_send_message(DesktopChatManager manager, std::string session_id,
                                                            std::string text);

// The bodies above.
void register_session_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat
