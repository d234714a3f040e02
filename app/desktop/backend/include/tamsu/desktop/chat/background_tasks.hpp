#pragma once
// Child agents of a desktop chat session as background desktop sessions:
// each child is a model-created subsession of the parent, its turns started
// through start_message like the interface's own (queued per session,
// snapshotted, cancelled by id), without an execution lease. Also the
// command body of shared (group) requests.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/task_operator/runner.hpp"

namespace tamsu::desktop::chat {

namespace task_operator = runtime::task_operator;

inline constexpr std::string_view kRetainIdentitySentence =
    "Retain the parent Agent identity and ownership. This is an execution subsession, not another Agent or a "
    "conversation channel.";

// The child's profile: the parent's with the child tools for its write scope
// and policy and the child policy text after the parent's prompt.
rd::DesktopRuntimeProfile child_runtime_profile(const rd::DesktopRuntimeProfile& parent,
                                                const task_operator::SpawnRequest& request);

// Installed in a loaded session, so it holds the manager weakly; once the
// manager is gone each call fails with "Chat engine is unavailable".
class ManagedChildAgentRunner final : public task_operator::ChildAgentRunner {
 public:
  ManagedChildAgentRunner(DesktopChatManager manager, std::string parent_session_id,
                          std::optional<std::string> parent_message_id, rd::DesktopRuntimeProfile profile);

  // Set by the session preparation before the runner is installed.
  std::optional<rd::DesktopChatContextMessage> identity_context{};
  std::optional<std::string> group_directory{};
  bool group_scoped = false;

  asio::awaitable<task_operator::SpawnedTask> spawn(task_operator::SpawnRequest request) override;
  asio::awaitable<void> send(std::string path, std::string message) override;
  // Each (task path, turn id) is reported once; a finished child never hides
  // another's end.
  asio::awaitable<task_operator::ChildWaitOutcome> wait(std::uint64_t timeout_ms) override;
  asio::awaitable<void> close(std::string path) override;
  asio::awaitable<std::optional<task_operator::BackgroundSessionInspection>> inspect(std::string session_id) override;

  const std::string& parent_session_id() const { return parent_session_id_; }
  const std::optional<std::string>& parent_message_id() const { return parent_message_id_; }
  const rd::DesktopRuntimeProfile& profile() const { return profile_; }

 private:
  struct Child {
    std::string session_id;
    std::string turn_id;
  };
  struct Registry {
    std::map<std::string, Child> children;
    std::set<std::pair<std::string, std::string>> reported;
  };

  DesktopChatManager live_manager() const;
  asio::awaitable<DesktopChatTurnSnapshot> start_turn(DesktopChatManager manager, std::string session_id,
                                                      std::string message, std::vector<std::string> attachment_paths);

  WeakChatManager manager_;
  std::string parent_session_id_;
  std::optional<std::string> parent_message_id_;
  rd::DesktopRuntimeProfile profile_;
  std::shared_ptr<AsyncLocked<Registry>> registry_;
};

}  // namespace tamsu::desktop::chat
