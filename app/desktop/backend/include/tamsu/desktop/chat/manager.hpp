#pragma once
// The chat engine's shared state: five tables, each behind its own
// asynchronous lock (a tools::AsyncGate held exclusively), created empty when
// the application starts and registered as shared state for every chat
// command. Copies share the tables; the turn task holds a copy. A loaded
// session's child-agent runner holds a WeakChatManager instead: the session
// table holds the session, so a copy there would keep the tables alive for
// ever.
//
// Lock rules: a table is locked only to look up, insert, remove or copy, never
// two at once and never across another wait; a table lock is released before
// a runtime session's own lock is taken. A turn's plain mutexes may be taken
// while the turn table is held, never the other way round.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/chat/turn_state.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"
#include "tamsu/tools/file_queue.hpp"

namespace tamsu::desktop::chat {

// A value behind an exclusive asynchronous lock.
template <class T>
class AsyncLocked {
 public:
  template <class... Args>
  explicit AsyncLocked(Args&&... args) : gate_(tools::AsyncGate::create()), value_(std::forward<Args>(args)...) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  class Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void release() {
      hold_.release();
      value_ = nullptr;
    }
    explicit operator bool() const { return value_ != nullptr; }

   private:
    friend class AsyncLocked;
    Guard(tools::AsyncGate::Hold hold, T* value) : hold_(std::move(hold)), value_(value) {}
    tools::AsyncGate::Hold hold_;
    T* value_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    auto hold = co_await tools::AsyncGate::acquire_exclusive(gate_);
    co_return Guard(std::move(hold), &value_);
  }

  bool held() const { return gate_->held_exclusively(); }

 private:
  std::shared_ptr<tools::AsyncGate> gate_;
  T value_;
};

// The one-shot signal that a turn has ended. Its receiver also wakes when the
// sender is dropped without completing.
class CompletionReceiver {
 public:
  explicit CompletionReceiver(core::async::UnboundedReceiver<std::monostate> receiver)
      : receiver_(std::move(receiver)) {}
  // Without waiting: the earlier turn completed its signal or dropped it.
  bool finished();
  asio::awaitable<void> wait();

 private:
  core::async::UnboundedReceiver<std::monostate> receiver_;
};

class CompletionSender {
 public:
  explicit CompletionSender(core::async::UnboundedSender<std::monostate> sender) : sender_(std::move(sender)) {}
  // Idempotent; dropping the sender completes it too.
  void complete();

 private:
  std::optional<core::async::UnboundedSender<std::monostate>> sender_;
};

std::pair<CompletionSender, CompletionReceiver> make_completion_signal();

// One loaded runtime session behind its own asynchronous lock.
using RuntimeSessionSlot = AsyncLocked<rd::DesktopRuntimeSession>;
using SharedRuntimeSession = std::shared_ptr<RuntimeSessionSlot>;

inline SharedRuntimeSession share_runtime_session(rd::DesktopRuntimeSession session) {
  return std::make_shared<RuntimeSessionSlot>(std::move(session));
}

struct ChatManagerConfig {
  // Wall stamps of turns and the monotonic instants of leases.
  std::shared_ptr<const core::Clock> clock;
  // How far one arming or renewal of an execution lease reaches at most.
  std::chrono::milliseconds lease_cap{30'000};
  // How often the lease watchdog looks.
  std::chrono::milliseconds lease_period{250};
  // Finished turns stay pollable this long after they ended.
  std::int64_t prune_after_ms = 300'000;
  // How often a child-agent wait looks at its children.
  std::chrono::milliseconds child_wait_period{50};
  // What a turn's run task runs; empty: the shared turn runner.
  rd::TurnTaskRunner turn_runner{};
};

// The machine's clock and the figures above.
ChatManagerConfig default_chat_manager_config();

using SessionTable = std::map<std::string, SharedRuntimeSession>;
using TurnTable = std::unordered_map<std::string, DesktopChatTurnHandle>;
using QueueTable = std::unordered_map<std::string, CompletionReceiver>;
using IdSet = std::set<std::string>;
// By session id: the gate a load of that session holds while it creates or
// resumes the session's runtime; expired entries are dropped as others are taken.
using LoadGateTable = std::map<std::string, std::weak_ptr<tools::AsyncGate>>;

class WeakChatManager;

class DesktopChatManager {
 public:
  DesktopChatManager();
  explicit DesktopChatManager(ChatManagerConfig config);

  // Loaded runtime sessions by session id.
  std::shared_ptr<AsyncLocked<SessionTable>> sessions;
  // Every turn by turn id.
  std::shared_ptr<AsyncLocked<TurnTable>> turns;
  // By queue key: the completion receiver of the newest turn of that key.
  std::shared_ptr<AsyncLocked<QueueTable>> session_queues;
  // Turns started by the background child-agent runner.
  std::shared_ptr<AsyncLocked<IdSet>> background_turn_ids;
  // Shared requests started in this process: runtime session id, NUL, request id.
  std::shared_ptr<AsyncLocked<IdSet>> shared_request_ids;
  // Two loads of one session never create or resume it side by side.
  std::shared_ptr<AsyncLocked<LoadGateTable>> load_gates;

  const ChatManagerConfig& config() const { return *config_; }
  const core::Clock& clock() const { return *config_->clock; }
  std::int64_t now_ms() const { return now_millis(clock()); }

 private:
  friend class WeakChatManager;
  // No tables yet: WeakChatManager::lock fills them in.
  struct Empty {};
  explicit DesktopChatManager(Empty) {}
  std::shared_ptr<const ChatManagerConfig> config_;
};

// A manager's tables and configuration without keeping them.
class WeakChatManager {
 public:
  explicit WeakChatManager(const DesktopChatManager& manager);
  // The manager while a copy of it lives.
  std::optional<DesktopChatManager> lock() const;

 private:
  std::weak_ptr<AsyncLocked<SessionTable>> sessions_;
  std::weak_ptr<AsyncLocked<TurnTable>> turns_;
  std::weak_ptr<AsyncLocked<QueueTable>> session_queues_;
  std::weak_ptr<AsyncLocked<IdSet>> background_turn_ids_;
  std::weak_ptr<AsyncLocked<IdSet>> shared_request_ids_;
  std::weak_ptr<AsyncLocked<LoadGateTable>> load_gates_;
  std::weak_ptr<const ChatManagerConfig> config_;
};

// The loaded runtime session of an id, looked up under the table's lock alone.
asio::awaitable<SharedRuntimeSession> find_loaded_session(const DesktopChatManager& manager, std::string session_id);

}  // namespace tamsu::desktop::chat
