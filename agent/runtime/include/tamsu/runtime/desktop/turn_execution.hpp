#pragma once
// One turn of a desktop session, in three steps the caller drives: begin
// prepares the session for the message (identity prompt, policy, workspace,
// attachments, the stored user message) and starts the shared turn runner in
// a task of its own; run hands every event to a callback and joins the task;
// finish gives the session back what the turn borrowed and answers the
// refreshed detail or the turn's error. The chat engine's turns go through
// these same routines. Begin and finish run under the caller's lock of the
// session; the task runs without it, on the configuration it owns.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/cancel.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::desktop {

class DesktopRuntimeSession;

inline constexpr std::string_view kInterruptedRequestText =
    "Previous request was interrupted before an answer was produced because the desktop app was refreshed or "
    "restarted.";

// What the turn task runs: the shared turn runner (run_turn) unless a caller
// puts another in its place.
using TurnTaskRunner = std::function<asio::awaitable<std::pair<turn_runner::TurnConfig, turn_runner::TurnResult>>(
    turn_runner::TurnConfig, turn_runner::TurnEventSender, std::string)>;

struct DesktopRuntimeTurnResult {
  turn_runner::TurnConfig config;
  // The runner's own error.
  std::optional<std::string> error;
  // The message of the turn's last Error event.
  std::optional<std::string> failure;
};

// A started turn: its events and the join of its task.
class DesktopRuntimeTurn {
 public:
  struct Joined {
    turn_runner::TurnConfig config;
    turn_runner::TurnResult result;
  };
  // The task's failure outside the runner's own containment.
  struct JoinFailed {
    std::string message;
  };
  using TaskOutput = std::variant<Joined, JoinFailed>;

  turn_runner::TurnEventReceiver events;
  core::async::UnboundedReceiver<TaskOutput> done;

  // Every event to the callback, then the join; a task that cannot be joined
  // fails with "turn task failed: {}".
  asio::awaitable<DesktopRuntimeTurnResult> run(std::function<void(const turn_runner::TurnEvent&)> on_event);
};

// The turn's configuration, field by field from the session. The session
// keeps its tool registry: the turn gets a copy, whose tools are shared.
turn_runner::TurnConfig build_turn_config(DesktopRuntimeSession& session, core::CancellationToken cancel,
                                          tools::ToolExecutionPolicy policy, bool shared_observation_scope,
                                          std::filesystem::path workspace);

// `request_id`, when given, becomes the stored user message's id.
asio::awaitable<DesktopRuntimeTurn> begin_message_streaming_with_request_id(
    DesktopRuntimeSession& session, std::string prompt, std::vector<std::string> attachment_paths,
    core::CancellationToken cancel, std::optional<std::string> request_id, TurnTaskRunner runner = {});
asio::awaitable<DesktopRuntimeTurn> begin_message_streaming(DesktopRuntimeSession& session, std::string prompt,
                                                            std::vector<std::string> attachment_paths,
                                                            core::CancellationToken cancel, TurnTaskRunner runner = {});

// The runner's error, else the failure text, thrown as DesktopRuntimeError;
// otherwise the session's detail.
DesktopChatSessionDetail finish_message_streaming(DesktopRuntimeSession& session, DesktopRuntimeTurnResult result);

// The whole turn with a token of its own and no event callback.
asio::awaitable<DesktopChatSessionDetail> send_message(DesktopRuntimeSession& session, std::string prompt,
                                                       std::vector<std::string> attachment_paths);

}  // namespace tamsu::runtime::desktop
