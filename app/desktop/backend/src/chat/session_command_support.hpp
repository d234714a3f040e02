#pragma once
// What the chat command bodies share: failures as the chat engine's
// sentence, blocking steps on the pool, a loaded runtime looked up, and
// values answered as JSON text.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat::detail {

// Any failure of `job` (run on the pool) as a ChatError with its outermost text.
template <class F>
auto on_pool_as_sentence(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await on_pool(std::move(job));
  } catch (const ChatError&) {
    throw;
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

// The runtime loaded under `id`; "Session is unavailable" without one.
inline asio::awaitable<SharedRuntimeSession> loaded_or_unavailable(const DesktopChatManager& manager, std::string id) {
  auto found = co_await find_loaded_session(manager, std::move(id));
  if (!found) throw ChatError("Session is unavailable");
  co_return found;
}

// A body's value as JSON text (a record in its declared key order).
template <class Op>
asio::awaitable<std::string> answer(Op op) {
  auto value = co_await std::move(op);
  std::string out;
  core::json::Writer w(out);
  write_json(w, value);
  co_return out;
}

inline asio::awaitable<std::string> answer_string(asio::awaitable<std::string> op) {
  std::string value = co_await std::move(op);
  std::string out;
  core::json::Writer(out).string(value);
  co_return out;
}

inline asio::awaitable<std::string> answer_ids(asio::awaitable<std::vector<std::string>> op) {
  auto ids = co_await std::move(op);
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array();
  co_return out;
}

// `job(runtime)` on the pool while the runtime's own lock is held.
template <class F>
auto with_runtime(const SharedRuntimeSession& session, F job)
    -> asio::awaitable<std::invoke_result_t<F&, rd::DesktopRuntimeSession&>> {
  auto runtime = co_await session->lock();
  auto bound = [&runtime, job = std::move(job)]() mutable { return job(*runtime); };
  co_return co_await on_pool_as_sentence(std::move(bound));
}

}  // namespace tamsu::desktop::chat::detail
