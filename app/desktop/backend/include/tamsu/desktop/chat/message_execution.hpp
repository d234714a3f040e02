#pragma once
// The door through which every chat message becomes a turn: admission (the
// message checked, its session loaded or created, the turn entered into its
// queue and the turn table, the lease armed), the turn task it spawns, and
// the shared (group) requests that run once per process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/message_route.hpp"

namespace tamsu::desktop::chat {

struct StartMessageInput {
  std::string session_id{};
  std::string text{};
  std::vector<std::string> attachment_paths{};
  std::optional<DesktopChatMessageRoute> route{};
  std::optional<std::vector<rd::DesktopChatContextMessage>> context_messages{};
  std::optional<std::vector<rd::DesktopVisibleTaskRecord>> visible_task_records{};
  std::optional<std::string> scheduled_task_session_id{};
  std::optional<std::string> request_message_id{};
  std::optional<std::int64_t> execution_lease_deadline_ms{};
  bool shared = false;
  // Told the turn's id when its snapshot changes, at most once between two
  // reads of it (TurnChangeNotice); empty: nobody is told.
  std::function<void(const std::string& turn_id)> on_change{};
};

// The page's event that one of its turns changed: {"turnId": id}.
inline constexpr std::string_view kTurnChangedEvent = "tamsu://chat-turn-changed";

// The turn's first snapshot, returned once its task is spawned on the
// caller's executor. Throws ChatError with the refusal's sentence.
asio::awaitable<DesktopChatTurnSnapshot> start_message(DesktopChatManager manager, StartMessageInput input);

// Runs a started turn without the session's lock, each event to `on_event`;
// the outcome's failure is the text of the run's last warning or error event.
asio::awaitable<rd::DesktopRuntimeTurnResult> run_started_turn(
    rd::DesktopRuntimeTurn& turn, std::function<void(const runtime::turn_runner::TurnEvent&)> on_event);

// Takes `runtime` out of the loaded sessions when it is still the one loaded
// under the id. A run task that never handed its configuration back left it
// without its tools: the next message resumes the session whole from the store.
asio::awaitable<void> unload_broken_runtime(const DesktopChatManager& manager, std::string session_id,
                                            SharedRuntimeSession runtime);

// The entry id of the newest assistant message after the last user message.
std::optional<std::string> latest_turn_assistant_entry_id(const std::vector<rd::DesktopChatMessage>& messages);

// "{session}:request:{request}" for a "cloud-agent:" session (unchanged when
// it already ends so); "Shared requests require a runtime session and request ID" otherwise.
std::string shared_request_runtime_session_id(std::string_view session_id, std::string_view request_id);

// True when the key was new (it is added).
asio::awaitable<bool> reserve_shared_request(const DesktopChatManager& manager, std::string key);

// A shared request started at most once per process. When start_message
// refuses it no turn ran, so the reservation is released and a redelivery
// can start it; a request whose turn started stays reserved.
asio::awaitable<DesktopChatTurnSnapshot> start_shared_message(DesktopChatManager manager, std::string request_id,
                                                              StartMessageInput input);

}  // namespace tamsu::desktop::chat
