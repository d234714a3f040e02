#pragma once
// The turn table's operations: reserving a new turn in its session's queue
// and in the table (with the pruning of finished turns), the execution lease
// and its watchdog, and what the turn commands do: a turn's state, a
// session's active turn, cancelling by id, the background turns, the
// running-turn check and the live overlay of a background session's turn.
// Every failure throws ChatError with the sentence the interface shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat {

namespace turn_errors {
inline constexpr std::string_view kUnknownLeaseTurn = "Unknown execution lease turn";
inline constexpr std::string_view kLeaseExpired = "Execution lease expired";
inline constexpr std::string_view kLeaseUnavailable = "Execution lease unavailable";
}  // namespace turn_errors

struct TurnReservation {
  CompletionSender done;
  // The earlier unfinished turn of the same queue key, to wait for.
  std::optional<CompletionReceiver> wait_for;
};

// Takes the last place in the session's queue: the new place's signal is
// stored under the queue key, and the earlier one is handed back when it has
// not finished. Started turns and whole-turn sends both queue so.
asio::awaitable<TurnReservation> reserve_session_queue(const DesktopChatManager& manager, std::string session_id);

// Enters the turn into its queue and the turn table (pruning it first);
// marks it queued when it has to wait.
asio::awaitable<TurnReservation> reserve_turn_in_session(const DesktopChatManager& manager,
                                                         const DesktopChatTurnHandle& handle, std::string session_id);

// Removes the finished turns that ended before the cutoff (now minus the
// manager's retention; no cutoff when that would overflow).
void prune_turns(TurnTable& turns, std::int64_t now_ms, std::int64_t keep_ms);

// Arms or re-arms the lease at most the lease cap ahead; the first arming
// starts the watchdog on the caller's executor.
asio::awaitable<void> renew_execution_lease(const DesktopChatManager& manager, std::string turn_id,
                                            std::int64_t deadline_ms);

// "Unknown chat turn: {id}" for an id not in the table.
asio::awaitable<DesktopChatTurnHandle> find_turn(const DesktopChatManager& manager, std::string turn_id);

// desktop_chat_turn_state: the snapshot, settled from the transcript when the
// turn is open but stopping or one of its tools failed.
asio::awaitable<DesktopChatTurnSnapshot> turn_state(const DesktopChatManager& manager, std::string turn_id);
// The session's open turns: one not queued first, then the earliest.
asio::awaitable<std::optional<DesktopChatTurnSnapshot>> session_active_turn(const DesktopChatManager& manager,
                                                                            std::string session_id);
asio::awaitable<DesktopChatTurnSnapshot> cancel_turn_by_id(const DesktopChatManager& manager, std::string turn_id);
// The background turns still in the table; the set shrinks to those.
asio::awaitable<std::vector<DesktopChatTurnSnapshot>> active_turn_snapshots(const DesktopChatManager& manager);
asio::awaitable<bool> session_has_running_turn(const DesktopChatManager& manager, std::string session_id);

// Reconciles the turn with its session's stored transcript when that session
// is loaded (a failing detail read is ignored).
asio::awaitable<void> reconcile_with_transcript(const DesktopChatManager& manager, const DesktopChatTurnHandle& handle,
                                                std::string session_id);

// The live overlay of a background session: among the background turns of
// the session the one that started last (the later one in the list on a tie).
std::optional<DesktopChatTurnSnapshot> latest_session_turn(const std::vector<DesktopChatTurnSnapshot>& turns,
                                                           std::string_view session_id);
// active_turn_snapshots, then latest_session_turn.
asio::awaitable<std::optional<DesktopChatTurnSnapshot>> live_background_turn(const DesktopChatManager& manager,
                                                                             std::string session_id);
// "running" while the live turn is open, then "stopped", "done" or "failed";
// without one a stored "running" or "pending" is "stopped".
std::string overlay_subsession_status(std::string_view stored_status,
                                      const std::optional<DesktopChatTurnSnapshot>& live);

}  // namespace tamsu::desktop::chat
