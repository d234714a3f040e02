/*
 * Tracks chat turns in a shared table, from admission through cancellation to pruning. A new turn
 * first takes a place in its session's queue, then enters the table, and that admission also
 * removes turns that completed long enough ago. Lookups copy a handle out under the table's lock
 * and then work on the state the handle points to, which has a mutex of its own. Lease renewals
 * move a deadline forward, and a detached watcher cancels the turn when it passes.
 */
#include "tamsu/desktop/chat/turns.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pool.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat {

namespace {

// A difference that does not fit is clamped to the end it ran past: subtracting a positive number
// can only overflow downwards, a negative one only upwards. INT64_MAX minus -1 gives INT64_MAX,
// where a wrapped result would be negative and read as an expired lease.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

bool turn_completed(const DesktopChatTurnHandle& handle) {
  std::lock_guard lock(handle.state->mutex);
  return handle.state->snapshot.completed;
}

// Cancels the turn once its lease lapses; ends quietly when the turn is
// cancelled or completed first.
asio::awaitable<void> watch_lease(DesktopChatManager manager, DesktopChatTurnHandle handle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline is polled once per period, so a renewal never has to wake this timer. The
    // cancellation can come late by up to a period: with a period of 5 s and a deadline at 12 s,
    // it happens at the 15 s check.
    timer.expires_after(manager.config().lease_period);
    co_await timer.async_wait(asio::use_awaitable);
    // Tested before the deadline, so a turn that finished and stopped renewing is not cancelled
    // afterwards.
    if (handle.cancel.is_cancelled() || turn_completed(handle)) co_return;
    bool lapsed = false;
    {
      std::lock_guard lock(handle.lease_deadline->mutex);
      const auto& deadline = handle.lease_deadline->deadline;
      // A missing deadline counts as lapsed, and so does reaching the deadline exactly.
      lapsed = !deadline || manager.clock().instant() >= *deadline;
    }
    if (lapsed) {
      handle.cancel.cancel();
      co_return;
    }
  }
}

// The entries prune_turns removes, taken out whole so the caller can free
// them once it has let go of the table.
std::vector<TurnTable::node_type> take_expired_turns(TurnTable& turns, std::int64_t now_ms, std::int64_t keep_ms) {
  std::vector<TurnTable::node_type> pruned;
  std::int64_t cutoff = 0;
  // When the cutoff cannot be represented, nothing is pruned. Otherwise, with now at 10000 and
  // 3000 to keep, the cutoff is 7000: a turn completed at 6999 goes and one completed at 7000
  // stays.
  if (__builtin_sub_overflow(now_ms, keep_ms, &cutoff)) return pruned;
  for (auto it = turns.begin(); it != turns.end();) {
    bool expired = false;
    {
      std::lock_guard lock(it->second.state->mutex);
      const auto& s = it->second.state->snapshot;
      // A turn still running is kept whatever its age. A completed one without a completion time
      // is aged from its start.
      expired = s.completed && s.completed_at_ms.value_or(s.started_at_ms) < cutoff;
    }
    // Extracting an entry invalidates its iterator, so the successor is taken first. The
    // extraction moves the node out without destroying the handle.
    auto next = std::next(it);
    if (expired) pruned.push_back(turns.extract(it));
    it = next;
  }
  return pruned;
}

}  // namespace

// The removed entries are destroyed before this returns, so a caller holding the table's lock pays
// for freeing them under it.
void prune_turns(TurnTable& turns, std::int64_t now_ms, std::int64_t keep_ms) {
  (void)take_expired_turns(turns, now_ms, keep_ms);
}

// The map keeps just the newest reservation's receiver per session, and each newcomer waits for
// the one it replaces. If A, B and C arrive in turn, B waits for A, C waits for B, and the map
// ends up with C's receiver.
asio::awaitable<TurnReservation> reserve_session_queue(const DesktopChatManager& manager, std::string session_id) {
  auto [done, receiver] = make_completion_signal();
  std::optional<CompletionReceiver> wait_for;
  {
    auto queues = co_await manager.session_queues->lock();
    std::string key(session_queue_key(session_id));
    auto it = queues->find(key);
    if (it == queues->end()) {
      queues->emplace(std::move(key), std::move(receiver));
    } else {
      CompletionReceiver earlier = std::move(it->second);
      it->second = std::move(receiver);
      // A predecessor that has already finished is dropped, so an empty wait_for means there is
      // nothing to wait for.
      if (!earlier.finished()) wait_for.emplace(std::move(earlier));
    }
  }
  co_return TurnReservation{std::move(done), std::move(wait_for)};
}

// The place in the queue comes first and the table entry last, so a turn that has to wait is
// already marked queued when others can find it by id.
asio::awaitable<TurnReservation> reserve_turn_in_session(const DesktopChatManager& manager,
                                                         const DesktopChatTurnHandle& handle, std::string session_id) {
  auto queuing = reserve_session_queue(manager, session_id);
  TurnReservation place = co_await std::move(queuing);
  if (place.wait_for) update_turn(handle, mutation::MarkQueued{}, manager.now_ms());
  std::string turn_id = snapshot_turn(handle).id;
  // Declared outside the locked block so that the extracted entries outlive the lock.
  std::vector<TurnTable::node_type> pruned;
  {
    auto table = co_await manager.turns->lock();
    pruned = take_expired_turns(*table, manager.now_ms(), manager.config().prune_after_ms);
    table->insert_or_assign(std::move(turn_id), handle);
  }
  // Thousands of turns can expire together: they are freed on the pool,
  // neither under the table's lock nor on this admission's way.
  if (!pruned.empty()) tools::post_blocking([dropped = std::move(pruned)]() mutable { dropped.clear(); });
  co_return place;
}

asio::awaitable<DesktopChatTurnHandle> find_turn(const DesktopChatManager& manager, std::string turn_id) {
  auto table = co_await manager.turns->lock();
  auto it = table->find(turn_id);
  if (it == table->end()) throw ChatError("Unknown chat turn: " + turn_id);
  co_return it->second;
}

// The requested time is turned into a remaining duration and then into an instant of the manager's
// clock, the one watch_lease compares against.
asio::awaitable<void> renew_execution_lease(const DesktopChatManager& manager, std::string turn_id,
                                            std::int64_t deadline_ms) {
  std::optional<DesktopChatTurnHandle> found;
  {
    auto table = co_await manager.turns->lock();
    if (auto it = table->find(turn_id); it != table->end()) found = it->second;
  }
  if (!found) throw ChatError(std::string(turn_errors::kUnknownLeaseTurn));
  const DesktopChatTurnHandle handle = *found;
  const std::int64_t remaining = saturating_sub(deadline_ms, manager.now_ms());
  // A renewal that arrives too late cannot revive the turn: it cancels it and throws, without
  // waiting for the watcher's next check.
  if (remaining <= 0 || handle.cancel.is_cancelled()) {
    handle.cancel.cancel();
    throw ChatError(std::string(turn_errors::kLeaseExpired));
  }
  // One renewal reaches no further than lease_cap. With a cap of 60000 ms, a deadline 90000 ms
  // away is cut to 60000, while one 20000 ms away is kept.
  const auto reach = std::min<std::int64_t>(remaining, manager.config().lease_cap.count());
  bool first = false;
  {
    std::lock_guard lock(handle.lease_deadline->mutex);
    // Tested and set under one lock, so of two simultaneous first renewals just one starts a
    // watcher.
    first = !handle.lease_deadline->deadline.has_value();
    handle.lease_deadline->deadline = manager.clock().instant() + std::chrono::milliseconds(reach);
  }
  // The detached watcher outlives this call, so it takes the manager and the handle by value.
  if (first) asio::co_spawn(co_await asio::this_coro::executor, watch_lease(manager, handle), asio::detached);
}

asio::awaitable<void> reconcile_with_transcript(const DesktopChatManager& manager, const DesktopChatTurnHandle& handle,
                                                std::string session_id) {
  SharedRuntimeSession slot = co_await find_loaded_session(manager, std::move(session_id));
  if (!slot) co_return;
  auto session = co_await slot->lock();
  try {
    auto read = [&session] { return session->detail(); };
    // The session stays locked while the pool reads it, and the read lambda may refer to the local
    // lock because this coroutine is suspended until the read ends.
    auto detail = co_await detail::on_pool(std::move(read));
    update_turn(handle, mutation::ReconcileCancelled{std::move(detail.messages)}, manager.now_ms());
  } catch (const std::exception&) {
    // An unreadable transcript leaves the turn as it is.
  }
}

asio::awaitable<DesktopChatTurnSnapshot> turn_state(const DesktopChatManager& manager, std::string turn_id) {
  const DesktopChatTurnHandle handle = co_await find_turn(manager, std::move(turn_id));
  handle.notice->read();
  DesktopChatTurnSnapshot snapshot = snapshot_turn(handle);
  if (!needs_transcript_reconciliation(snapshot)) co_return snapshot;
  co_await reconcile_with_transcript(manager, handle, snapshot.session_id);
  // Taken afresh, because reconciling may have changed the turn since the first snapshot.
  co_return snapshot_turn(handle);
}

asio::awaitable<std::optional<DesktopChatTurnSnapshot>> session_active_turn(const DesktopChatManager& manager,
                                                                            std::string session_id) {
  std::vector<DesktopChatTurnSnapshot> open;
  {
    auto table = co_await manager.turns->lock();
    for (const auto& [id, handle] : *table) {
      if (turn_matches_running_session(handle, session_id)) open.push_back(snapshot_turn(handle));
    }
  }
  // Turns that are not queued come before queued ones, and the earlier start wins within each
  // group. A running turn started at 200 is chosen over a queued one started at 100.
  std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
    const bool aq = a.status == "queued", bq = b.status == "queued";
    if (aq != bq) return !aq;
    return a.started_at_ms < b.started_at_ms;
  });
  if (open.empty()) co_return std::nullopt;
  co_return std::move(open.front());
}

asio::awaitable<DesktopChatTurnSnapshot> cancel_turn_by_id(const DesktopChatManager& manager, std::string turn_id) {
  auto table = co_await manager.turns->lock();
  auto it = table->find(turn_id);
  if (it == table->end()) throw ChatError("Unknown chat turn: " + turn_id);
  it->second.cancel.cancel();
  update_turn(it->second, mutation::RequestCancel{}, manager.now_ms());
  co_return snapshot_turn(it->second);
}

asio::awaitable<std::vector<DesktopChatTurnSnapshot>> active_turn_snapshots(const DesktopChatManager& manager) {
  IdSet ids;
  {
    auto set = co_await manager.background_turn_ids->lock();
    ids = *set;
  }
  std::vector<DesktopChatTurnSnapshot> out;
  IdSet still;
  {
    auto table = co_await manager.turns->lock();
    for (const auto& [id, handle] : *table) {
      // A completed turn is still reported while the table holds it, so its outcome can be seen
      // until it is pruned.
      if (ids.contains(id)) out.push_back(snapshot_turn(handle));
    }
    for (const auto& id : ids) {
      if (table->contains(id)) still.insert(id);
    }
  }
  {
    auto set = co_await manager.background_turn_ids->lock();
    *set = std::move(still);
  }
  co_return out;
}

asio::awaitable<bool> session_has_running_turn(const DesktopChatManager& manager, std::string session_id) {
  auto table = co_await manager.turns->lock();
  for (const auto& [id, handle] : *table) {
    if (turn_matches_running_session(handle, session_id)) co_return true;
  }
  co_return false;
}

std::optional<DesktopChatTurnSnapshot> latest_session_turn(const std::vector<DesktopChatTurnSnapshot>& turns,
                                                           std::string_view session_id) {
  const DesktopChatTurnSnapshot* best = nullptr;
  for (const auto& turn : turns) {
    if (turn.session_id != session_id) continue;
    // On equal start times the later element wins: for starts 5, 9, 9 the third turn is returned.
    if (best == nullptr || turn.started_at_ms >= best->started_at_ms) best = &turn;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

asio::awaitable<std::optional<DesktopChatTurnSnapshot>> live_background_turn(const DesktopChatManager& manager,
                                                                             std::string session_id) {
  auto snapshots = co_await active_turn_snapshots(manager);
  co_return latest_session_turn(snapshots, session_id);
}

std::string overlay_subsession_status(std::string_view stored_status,
                                      const std::optional<DesktopChatTurnSnapshot>& live) {
  if (live) {
    if (!live->completed) return "running";
    // Cancellation is tested before success, so a cancelled turn reads "stopped" whatever its
    // succeeded flag says.
    if (live->status == "cancelled") return "stopped";
    return live->succeeded ? "done" : "failed";
  }
  // With no live turn behind it, a stored "running" or "pending" is a leftover and is shown as
  // stopped.
  if (stored_status == "running" || stored_status == "pending") return "stopped";
  return std::string(stored_status);
}

}  // namespace tamsu::desktop::chat
