/*
 * Holds the chat engine's shared state and the handles to it. A DesktopChatManager bundles shared
 * pointers to separately locked tables, so its copies work on the same sessions and turns, while a
 * WeakChatManager refers to those tables without keeping them alive. Completion signals are
 * one-shot channels with a sender that completes and a receiver that polls or waits.
 */
#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat {

// Polling takes the value out of the channel, so later calls rely on it being closed. A sender
// dropped without completing can count as finished this way too.
bool CompletionReceiver::finished() { return receiver_.try_receive().has_value() || receiver_.closed(); }

asio::awaitable<void> CompletionReceiver::wait() { co_await receiver_.receive(); }

void CompletionSender::complete() {
  // Completing releases the sender, so a second call does nothing.
  if (!sender_) return;
  sender_->send(std::monostate{});
  sender_.reset();
}

std::pair<CompletionSender, CompletionReceiver> make_completion_signal() {
  auto [tx, rx] = core::async::make_unbounded_channel<std::monostate>();
  return {CompletionSender(std::move(tx)), CompletionReceiver(std::move(rx))};
}

ChatManagerConfig default_chat_manager_config() {
  ChatManagerConfig config;
  // The deleter does nothing because the system clock is not owned by this pointer.
  config.clock = std::shared_ptr<const core::Clock>(&core::system_clock(), [](const core::Clock*) {});
  return config;
}

DesktopChatManager::DesktopChatManager() : DesktopChatManager(default_chat_manager_config()) {}

DesktopChatManager::DesktopChatManager(ChatManagerConfig config)
    : sessions(std::make_shared<AsyncLocked<SessionTable>>()),
      turns(std::make_shared<AsyncLocked<TurnTable>>()),
      session_queues(std::make_shared<AsyncLocked<QueueTable>>()),
      background_turn_ids(std::make_shared<AsyncLocked<IdSet>>()),
      shared_request_ids(std::make_shared<AsyncLocked<IdSet>>()),
      load_gates(std::make_shared<AsyncLocked<LoadGateTable>>()) {
  // A config without a clock gets the system clock and keeps its other fields, so the stored
  // config has one to use.
  if (!config.clock) config.clock = default_chat_manager_config().clock;
  config_ = std::make_shared<const ChatManagerConfig>(std::move(config));
}

WeakChatManager::WeakChatManager(const DesktopChatManager& manager)
    : sessions_(manager.sessions),
      turns_(manager.turns),
      session_queues_(manager.session_queues),
      background_turn_ids_(manager.background_turn_ids),
      shared_request_ids_(manager.shared_request_ids),
      load_gates_(manager.load_gates),
      config_(manager.config_) {}

// All parts must still be alive. If even one has expired the result is empty, so callers get a
// complete manager or none.
std::optional<DesktopChatManager> WeakChatManager::lock() const {
  DesktopChatManager manager{DesktopChatManager::Empty{}};
  manager.sessions = sessions_.lock();
  manager.turns = turns_.lock();
  manager.session_queues = session_queues_.lock();
  manager.background_turn_ids = background_turn_ids_.lock();
  manager.shared_request_ids = shared_request_ids_.lock();
  manager.load_gates = load_gates_.lock();
  manager.config_ = config_.lock();
  if (!manager.sessions || !manager.turns || !manager.session_queues || !manager.background_turn_ids ||
      !manager.shared_request_ids || !manager.load_gates || !manager.config_) {
    return std::nullopt;
  }
  return manager;
}

asio::awaitable<SharedRuntimeSession> find_loaded_session(const DesktopChatManager& manager, std::string session_id) {
  auto table = co_await manager.sessions->lock();
  auto it = table->find(session_id);
  // Null means the session is not loaded, and nothing is loaded here. The returned pointer shares
  // ownership, so the session survives removal from the table after the lock is released.
  co_return it == table->end() ? nullptr : it->second;
}

}  // namespace tamsu::desktop::chat
