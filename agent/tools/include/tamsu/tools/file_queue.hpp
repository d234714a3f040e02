#pragma once
// Admission of the tool calls of one model response.
//
// Every call's ToolScheduling becomes a reservation in the batch's FileQueue:
// read-only calls take nothing; calls writing known paths take one shared hold
// of the mutation gate and then each path's lock, in one sorted order; calls
// that may change anything take the gate exclusively. The gate serves waiters
// first come, first served, so a waiting exclusive request holds back shared
// requests that arrive after it. Dropping a reservation releases everything;
// a coroutine cancelled while it waits gives up its place.
//
// A path lock belongs to the file, not to the spelling: "a.txt", "./a.txt",
// "sub/../a.txt", a link to it and a hard link all meet at the same lock.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

// A fair asynchronous reader-writer lock: any number of shared holders, or one
// exclusive holder. Thread-safe; waiters resume on their own executor.
class AsyncGate {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    void release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class AsyncGate;
    Hold(std::shared_ptr<AsyncGate> gate, bool exclusive) : gate_(std::move(gate)), exclusive_(exclusive) {}
    std::shared_ptr<AsyncGate> gate_;
    bool exclusive_ = false;
  };

  static std::shared_ptr<AsyncGate> create();

  static asio::awaitable<Hold> acquire_shared(std::shared_ptr<AsyncGate> gate);
  static asio::awaitable<Hold> acquire_exclusive(std::shared_ptr<AsyncGate> gate);

  // Holders now (for tests and diagnostics).
  std::size_t shared_holders() const;
  bool held_exclusively() const;

 private:
  struct Waiter;
  AsyncGate() = default;
  static asio::awaitable<Hold> acquire(std::shared_ptr<AsyncGate> gate, bool exclusive);
  void release(bool exclusive);
  // Grants to the queue's head while compatible; called with mutex_ held.
  // The granted waiters are woken by the caller after unlocking.
  std::vector<std::shared_ptr<Waiter>> grant_locked();
  static void wake(const std::vector<std::shared_ptr<Waiter>>& granted);

  mutable std::mutex mutex_;
  std::size_t shared_ = 0;
  bool exclusive_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class FileQueueReservation {
 public:
  enum class Kind { None, Shared, Exclusive };

  FileQueueReservation() = default;
  FileQueueReservation(FileQueueReservation&&) noexcept = default;
  FileQueueReservation& operator=(FileQueueReservation&& other) noexcept;
  FileQueueReservation(const FileQueueReservation&) = delete;
  FileQueueReservation& operator=(const FileQueueReservation&) = delete;
  ~FileQueueReservation();

  Kind kind() const { return kind_; }
  // Returns the gate hold first, then the path locks.
  void release();

 private:
  friend class FileQueue;
  Kind kind_ = Kind::None;
  AsyncGate::Hold gate_;
  std::vector<AsyncGate::Hold> path_locks_;
};

class FileQueue {
 public:
  // Paths are resolved to their files on the blocking pool.
  FileQueue();
  // Paths are resolved on `resolver` (tests pass their own io_context).
  explicit FileQueue(asio::any_io_executor resolver);

  // Waits for the reservation the scheduling asks for; never fails.
  asio::awaitable<FileQueueReservation> reserve_scheduling(ToolScheduling scheduling);

  // What identifies the file at `path` for its lock: the resolved path
  // (links and ".." resolved, a missing tail judged by its nearest existing
  // ancestor) and, when the file exists, its device and inode. The resolved
  // path serves a file that one call is about to create; the inode catches
  // hard links. Blocking.
  static std::vector<std::string> file_keys(const std::filesystem::path& path);

  // The lock of one key (created on first use); held through the returned hold.
  asio::awaitable<AsyncGate::Hold> lock(const std::string& key);

 private:
  std::optional<asio::any_io_executor> resolver_;  // the blocking pool when empty
  std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<AsyncGate>> path_locks_;
  std::shared_ptr<AsyncGate> mutation_gate_;
};

// Fails with the tool error "Tool {name} is unavailable for a non-owner shared
// request. ..." when the policy is shared and the tool does not allow it.
void ensure_tool_allowed(const Tool& tool, const ToolContext& ctx);

// Checks the policy, runs the tool, releases the reservation as soon as the
// tool's operation has finished, and caps the result. Errors pass unchanged.
asio::awaitable<ToolResult> execute_reserved_tool_call(const Tool& tool, nlohmann::json args, const ToolContext& ctx,
                                                       core::CancellationToken cancel,
                                                       FileQueueReservation reservation);

}  // namespace tamsu::tools
