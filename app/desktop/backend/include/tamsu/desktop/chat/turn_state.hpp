#pragma once
// One chat turn as the interface polls it: the snapshot record (which is also
// the turn's live state), the handle the turn table keeps, the mutations
// applied at fixed points of a turn's life, the folding of the turn runner's
// events, the task tools a finished turn keeps and the reconciliation with a
// stopped answer already in the transcript.
//
// A turn's state and its lease deadline sit behind plain mutexes held only
// for one copy, mutation or fold, never across a suspension point. std::mutex
// cannot be poisoned, so the "unavailable" paths of a poisoned lock never
// arise here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/clock.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/chat/streamed_text.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/runtime/turn_event.hpp"

namespace tamsu::desktop::chat {

namespace rd = runtime::desktop;

// JSON: every key, absent optionals as null.
struct DesktopChatToolSnapshot {
  std::string id{};
  std::string name{};
  std::string status{};  // "preparing", "running", "done", "error" (or as stored)
  // Copies share these two while the tool streams them: a poll does not copy them.
  StreamedText arguments{};
  StreamedText live_output{};
  std::optional<std::string> result_text{};
  std::optional<std::string> detail{};
  std::optional<std::string> artifact_path{};
  std::optional<std::string> tool_layer{};
  bool is_error = false;
  bool operator==(const DesktopChatToolSnapshot&) const = default;
};

// JSON: every key in this order; `transcriptEntryId` left out when absent,
// `completedAtMs` and `error` null when absent.
struct DesktopChatTurnSnapshot {
  std::string id{};
  std::string session_id{};
  std::string prompt{};
  std::string status{};
  std::string message{};
  // Copies share these two: a poll does not copy the answer.
  StreamedText assistant_text{};
  StreamedText thinking_text{};
  std::vector<DesktopChatToolSnapshot> tools{};
  bool completed = false;
  bool succeeded = false;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> completed_at_ms{};
  std::optional<std::string> transcript_entry_id{};
  std::optional<std::string> error{};
  bool transcript_refresh_required = false;
  bool operator==(const DesktopChatTurnSnapshot&) const = default;
};

void write_json(core::json::Writer& w, const DesktopChatToolSnapshot& v);
void write_json(core::json::Writer& w, const DesktopChatTurnSnapshot& v);
std::string to_json_text(const DesktopChatTurnSnapshot& snapshot);
std::string to_json_text(const std::vector<DesktopChatTurnSnapshot>& snapshots);

// The texts the interface shows (the ellipsis is the one character "…").
namespace turn_text {
inline constexpr std::string_view kWorking = "Working…";
inline constexpr std::string_view kQueuedNext = "Queued next";
inline constexpr std::string_view kPreparing = "Preparing response…";
inline constexpr std::string_view kWriting = "Writing response…";
inline constexpr std::string_view kThinking = "Thinking…";
inline constexpr std::string_view kRunningTool = "Running tool…";
inline constexpr std::string_view kToolFinished = "Tool finished";
inline constexpr std::string_view kToolFailed = "Tool failed";
inline constexpr std::string_view kFinalizing = "Finalizing response…";
inline constexpr std::string_view kRetryComplete = "Retry complete. Continuing…";
inline constexpr std::string_view kCompressing = "Compressing conversation…";
inline constexpr std::string_view kCompressed = "Conversation compressed. Continuing…";
inline constexpr std::string_view kStopping = "Stopping…";
inline constexpr std::string_view kRequestStopped = "Request stopped.";
inline constexpr std::string_view kResponseStopped = "Response stopped";
inline constexpr std::string_view kResponseComplete = "Response complete";
inline constexpr std::string_view kChatRequestFailed = "Chat request failed";
inline constexpr std::string_view kNoTextResponse = "Agent returned no text response";
inline constexpr std::string_view kStateUnavailable = "Chat turn state is unavailable";
}  // namespace turn_text

struct TurnState {
  std::mutex mutex;
  DesktopChatTurnSnapshot snapshot;
};

struct LeaseDeadline {
  std::mutex mutex;
  std::optional<core::Clock::Instant> deadline;
};

// Tells the page that a turn's snapshot changed, at most once until the page
// reads it again: a fast stream wakes the page's watcher without a flood of
// events, and a turn nobody reads sends one notice at most.
class TurnChangeNotice {
 public:
  explicit TurnChangeNotice(std::function<void()> tell = {}) : tell_(std::move(tell)) {}
  void changed() {
    if (tell_ && !told_.exchange(true)) tell_();
  }
  // Before the snapshot is copied for a read: a change after it is told again.
  void read() { told_.store(false); }

 private:
  std::function<void()> tell_;
  std::atomic<bool> told_{false};
};

// One entry of the turn table; copies share all four parts.
struct DesktopChatTurnHandle {
  std::shared_ptr<TurnState> state;
  core::CancellationToken cancel;
  std::shared_ptr<LeaseDeadline> lease_deadline;
  std::shared_ptr<TurnChangeNotice> notice;

  // A fresh token and an absent lease deadline; `tell` hears of its changes.
  static DesktopChatTurnHandle create(DesktopChatTurnSnapshot initial, std::function<void()> tell = {});
};

// A new turn: a random lower-case UUID, "starting" / "Working…", the prompt trimmed.
DesktopChatTurnSnapshot new_turn_snapshot(std::string session_id, std::string_view text, std::int64_t now_ms);

// Wall milliseconds of the clock, 0 before the epoch.
std::int64_t now_millis(const core::Clock& clock);

namespace mutation {
struct MarkQueued {};
// The one mutation whose answer matters: whether preparation may go on.
struct MarkPreparing {};
struct MarkFailed {
  std::string text;
};
struct MarkRequestFailed {
  std::string text;
};
struct MarkCompactionFailed {
  std::string text;
};
struct RequestCancel {};
struct MarkCancelled {};
struct MarkCancelledWithEntry {
  std::optional<std::string> entry_id;
};
struct MarkSucceeded {
  std::vector<DesktopChatToolSnapshot> task_tools;
  std::optional<std::string> entry_id;
};
struct ReconcileCancelled {
  std::vector<rd::DesktopChatMessage> messages;
};
// The one-shot agent prompt's end, with its final assistant message if any.
struct AgentPromptComplete {
  std::vector<DesktopChatToolSnapshot> tools;
  std::optional<rd::DesktopChatMessage> message;
};
}  // namespace mutation

using TurnMutation = std::variant<mutation::MarkQueued, mutation::MarkPreparing, mutation::MarkFailed,
                                  mutation::MarkRequestFailed, mutation::MarkCompactionFailed, mutation::RequestCancel,
                                  mutation::MarkCancelled, mutation::MarkCancelledWithEntry, mutation::MarkSucceeded,
                                  mutation::ReconcileCancelled, mutation::AgentPromptComplete>;

// Applies one mutation under the state's mutex, and tells of the change. True
// except when MarkPreparing refuses and when ReconcileCancelled finds no match
// (nothing changed, nothing is told).
bool update_turn(const DesktopChatTurnHandle& handle, TurnMutation change, std::int64_t now_ms);
// The same on a state the caller already holds (and a token to consult).
bool apply_mutation(DesktopChatTurnSnapshot& state, const core::CancellationToken& cancel, TurnMutation change,
                    std::int64_t now_ms);

DesktopChatTurnSnapshot snapshot_turn(const DesktopChatTurnHandle& handle);

// Folds one event of the turn runner into the state, and tells of the change.
void apply_desktop_turn_event(const DesktopChatTurnHandle& handle, const runtime::turn_runner::TurnEvent& event);
void apply_turn_event(DesktopChatTurnSnapshot& state, const runtime::turn_runner::TurnEvent& event);

// The task tools of the current request in the transcript, oldest first.
std::vector<DesktopChatToolSnapshot> desktop_task_tools_from_messages(
    const std::vector<rd::DesktopChatMessage>& messages);
bool turn_snapshot_has_model_task_tools(const std::vector<DesktopChatToolSnapshot>& tools);

// Closes an unfinished turn from a stopped answer stored after its start.
bool reconcile_persisted_cancelled_turn(DesktopChatTurnSnapshot& state,
                                        const std::vector<rd::DesktopChatMessage>& messages);

// Whether the turn should be checked against its stored transcript: not
// completed, and "cancelling" or one of its tools failed.
bool needs_transcript_reconciliation(const DesktopChatTurnSnapshot& snapshot);

// The session queue key: for "cloud-agent:{part}:{uuid}" the UUID text as
// written, for every other id the whole id.
std::string_view session_queue_key(std::string_view session_id);

// Unfinished and of the same queue key.
bool turn_matches_running_session(const DesktopChatTurnHandle& handle, std::string_view session_id);

}  // namespace tamsu::desktop::chat
