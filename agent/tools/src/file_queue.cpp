/*
 * Keeps tool calls that change the same file from running at the same time. AsyncGate is a
 * first-come, first-served shared/exclusive lock whose waiters suspend their coroutine instead of
 * blocking a thread. FileQueue uses one gate for all changes and one per file key: a call with
 * known paths shares the first and takes its files exclusively, while a call without them takes
 * the first exclusively. The resulting FileQueueReservation is passed to
 * execute_reserved_tool_call(), which gives it back when the tool has finished.
 */
#include "tamsu/tools/file_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/result_cap.hpp"
#include "workspace_io.hpp"

namespace tamsu::tools {

namespace {
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
}

// One queued request. `granted` is read and written under the gate's mutex. The channel has room
// for one message, so a wake-up sent before the coroutine has begun to receive is kept and not
// lost.
struct AsyncGate::Waiter {
  Waiter(const asio::any_io_executor& ex, bool exclusive_request) : exclusive(exclusive_request), channel(ex, 1) {}
  bool exclusive;
  bool granted = false;
  WakeChannel channel;
};

AsyncGate::Hold::Hold(Hold&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), exclusive_(other.exclusive_) {}

// Gives up its own place before taking over the other's; the test for self-assignment keeps it
// from releasing the place it should keep.
AsyncGate::Hold& AsyncGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

AsyncGate::Hold::~Hold() { release(); }

void AsyncGate::Hold::release() {
  // Emptying gate_ first makes a second release do nothing, and the local pointer keeps the gate
  // alive during the call.
  if (auto gate = std::exchange(gate_, nullptr)) gate->release(exclusive_);
}

std::shared_ptr<AsyncGate> AsyncGate::create() { return std::shared_ptr<AsyncGate>(new AsyncGate()); }

asio::awaitable<AsyncGate::Hold> AsyncGate::acquire_shared(std::shared_ptr<AsyncGate> gate) {
  return acquire(std::move(gate), false);
}

asio::awaitable<AsyncGate::Hold> AsyncGate::acquire_exclusive(std::shared_ptr<AsyncGate> gate) {
  return acquire(std::move(gate), true);
}

// The answer can be out of date as soon as the mutex is released, so it must not decide whether to
// enter.
std::size_t AsyncGate::shared_holders() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

bool AsyncGate::held_exclusively() const {
  std::lock_guard lock(mutex_);
  return exclusive_;
}

// Enters at once if possible, else queues a waiter and suspends. The gate is passed as a shared
// pointer so that it lives as long as the suspended coroutine.
asio::awaitable<AsyncGate::Hold> AsyncGate::acquire(std::shared_ptr<AsyncGate> gate, bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(gate->mutex_);
    // Only an empty queue may be overtaken; anything else waits its turn.
    if (gate->waiters_.empty() && !gate->exclusive_ && (!exclusive || gate->shared_ == 0)) {
      if (exclusive) {
        gate->exclusive_ = true;
      } else {
        ++gate->shared_;
      }
      co_return Hold(gate, exclusive);
    }
    waiter = std::make_shared<Waiter>(executor, exclusive);
    gate->waiters_.push_back(waiter);
  }

  std::exception_ptr abandoned;
  try {
    co_await waiter->channel.async_receive(asio::use_awaitable);
  } catch (...) {
    abandoned = std::current_exception();
  }
  // The wait ended with an exception, for example by cancellation. Under the mutex the request is
  // either still queued, and is removed, or has been granted, and then its place must be released
  // or the gate would stay taken for good.
  if (abandoned) {
    bool was_granted = false;
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(gate->mutex_);
      was_granted = waiter->granted;
      if (!was_granted) {
        auto& q = gate->waiters_;
        q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
        // A departing exclusive waiter may have been all that held others back.
        granted = gate->grant_locked();
      }
    }
    // If an exclusive request waiting on a shared holder gives up, the shared requests behind it
    // may enter now.
    wake(granted);
    // Granted while the wait was being cancelled: hand the place on.
    if (was_granted) gate->release(exclusive);
    std::rethrow_exception(abandoned);
  }
  co_return Hold(gate, exclusive);
}

void AsyncGate::release(bool exclusive) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      exclusive_ = false;
    } else if (shared_ > 0) {
      --shared_;
    }
    // Granting under the same lock as the release leaves no moment in which a newcomer could
    // overtake the queue.
    granted = grant_locked();
  }
  wake(granted);
}

// The caller must hold the mutex and pass the result to wake() after unlocking. The places are
// counted here on the waiters' behalf, so a woken acquire() just builds its Hold. On a free gate
// the queue shared, shared, exclusive, shared lets the first two in and stops at the third.
std::vector<std::shared_ptr<AsyncGate::Waiter>> AsyncGate::grant_locked() {
  std::vector<std::shared_ptr<Waiter>> granted;
  while (!waiters_.empty() && !exclusive_) {
    auto& head = waiters_.front();
    if (head->exclusive) {
      if (shared_ != 0) break;
      exclusive_ = true;
    } else {
      ++shared_;
    }
    head->granted = true;
    // Copied before pop_front(), which ends the reference `head`.
    granted.push_back(head);
    waiters_.pop_front();
  }
  return granted;
}

void AsyncGate::wake(const std::vector<std::shared_ptr<Waiter>>& granted) {
  for (const auto& w : granted) w->channel.try_send(asio::error_code{}, true);
}

// FileQueueReservation -------------------------------------------------------

FileQueueReservation& FileQueueReservation::operator=(FileQueueReservation&& other) noexcept {
  if (this != &other) {
    // Places held so far are given back before the other reservation's are taken over.
    release();
    kind_ = std::exchange(other.kind_, Kind::None);
    gate_ = std::move(other.gate_);
    path_locks_ = std::move(other.path_locks_);
  }
  return *this;
}

FileQueueReservation::~FileQueueReservation() { release(); }

// May be called repeatedly: released holds are empty and the list is cleared.
void FileQueueReservation::release() {
  gate_.release();
  for (auto& guard : path_locks_) guard.release();
  path_locks_.clear();
  kind_ = Kind::None;
}

// FileQueue ------------------------------------------------------------------

FileQueue::FileQueue() : mutation_gate_(AsyncGate::create()) {}

FileQueue::FileQueue(asio::any_io_executor resolver)
    : resolver_(std::move(resolver)), mutation_gate_(AsyncGate::create()) {}

// Names a file by its resolved path and, if it exists, by device and inode. Two hard links differ
// in the first key but share the second, so they still exclude each other. A file yet to be
// created has the path key alone. The prefixes keep the two sorts of key apart.
std::vector<std::string> FileQueue::file_keys(const std::filesystem::path& path) {
  std::filesystem::path resolved;
  try {
    resolved = detail::canonical_write_target(path);
  } catch (...) {
    // Not resolvable (a missing folder followed by ".."): the spelling,
    // normalised, is the best there is.
    resolved = path.lexically_normal();
  }
  std::vector<std::string> keys{"path " + resolved.native()};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    keys.push_back("file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino));
  }
  return keys;
}

// The map's mutex covers just finding or creating the gate. It is released before the wait, so a
// busy file does not hold up calls for others.
asio::awaitable<AsyncGate::Hold> FileQueue::lock(const std::string& key) {
  std::shared_ptr<AsyncGate> path_lock;
  {
    std::lock_guard lock(map_mutex_);
    auto& slot = path_locks_[key];
    if (!slot) slot = AsyncGate::create();
    path_lock = slot;
  }
  co_return co_await AsyncGate::acquire_exclusive(std::move(path_lock));
}

asio::awaitable<FileQueueReservation> FileQueue::reserve_scheduling(ToolScheduling scheduling) {
  FileQueueReservation reservation;
  if (std::holds_alternative<ToolScheduling::ReadOnly>(scheduling.value)) co_return reservation;

  std::vector<std::filesystem::path> paths;
  if (auto* mp = std::get_if<ToolScheduling::MutatingPaths>(&scheduling.value)) paths = std::move(mp->paths);
  // Covers both a call that does not name its paths and one with an empty list: what it may change
  // is unknown, so it runs apart from every other changing call.
  if (paths.empty()) {
    reservation.gate_ = co_await AsyncGate::acquire_exclusive(mutation_gate_);
    reservation.kind_ = FileQueueReservation::Kind::Exclusive;
    co_return reservation;
  }
  auto resolve = [paths = std::move(paths)] {
    std::vector<std::string> keys;
    for (const auto& path : paths) {
      for (auto& key : file_keys(path)) keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end());
    // Without this a call naming one file twice would wait for a gate it already holds.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  };
  auto resolving = detail::run_blocking_with(std::move(resolve), detail::Failures::CoreOnly, resolver_);
  // The keys are worked out before any gate is taken, so slow path lookups do not hold up other
  // calls.
  std::vector<std::string> keys = co_await std::move(resolving);
  reservation.gate_ = co_await AsyncGate::acquire_shared(mutation_gate_);
  // Each place is stored in the reservation as soon as it is taken. If a later wait throws, the
  // reservation's destructor gives back those already held.
  reservation.kind_ = FileQueueReservation::Kind::Shared;
  // One global order of locks keeps two calls from waiting on each other.
  for (const auto& key : keys) reservation.path_locks_.push_back(co_await lock(key));
  co_return reservation;
}

// Execution ------------------------------------------------------------------

void ensure_tool_allowed(const Tool& tool, const ToolContext& ctx) {
  if (ctx.execution_policy == ToolExecutionPolicy::Shared && !tool.allows_shared_requests()) {
    throw core::TamsuError::tool("Tool " + std::string(tool.name()) +
                                 " is unavailable for a non-owner shared request. The owner's local files, "
                                 "commands and private capabilities are not authorized.");
  }
}

asio::awaitable<ToolResult> execute_reserved_tool_call(const Tool& tool, nlohmann::json args, const ToolContext& ctx,
                                                       core::CancellationToken cancel,
                                                       FileQueueReservation reservation) {
  // Checked before the tool runs; if it throws, the reservation is released with the parameter.
  ensure_tool_allowed(tool, ctx);
  std::exception_ptr failure;
  ToolResult result;
  try {
    result = co_await tool.execute(std::move(args), ctx, std::move(cancel));
  } catch (...) {
    failure = std::current_exception();
  }
  // Released before the failure is passed on or the result is capped, so the files are free for
  // the next call by the time the caller learns the outcome.
  reservation.release();
  if (failure) std::rethrow_exception(failure);
  co_return cap_tool_result(std::move(result));
}

}  // namespace tamsu::tools
