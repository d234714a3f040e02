#pragma once
// Whether files may have changed since they were read, known without reading
// them again: a stamp made before the reads follows the paths they depend on
// through the kernel's change reports (inotify) and stays current until one of
// them is created, removed, renamed, or, for a path read for its content,
// written or has its attributes changed. Every writer counts, in this process
// or in another: the kernel queues the report before the writer's call
// returns, so a stamp checked after a write finished elsewhere is not
// current. Every component of a path is followed (a folder on the way that is
// renamed or replaced counts as a change); a missing one through its parent.
//
// A check drains the queue without blocking and reads no file, so it may run
// on an event-loop thread. What a stamp cannot follow, it refuses: no stamp is
// made when a component is a symbolic link (a change to its target would not
// be seen), when a watch cannot be added, or when inotify is unavailable; the
// caller then reads as it would without one. A stamp may turn stale for a
// change that touched nothing the reads saw (a conservative answer).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tamsu::core::fs {

struct WatchedPath {
  std::filesystem::path path;  // absolute
  bool content = false;        // read for its bytes, not only for whether it exists
};

class ChangeStamp {
 public:
  struct Counter;

  // False once a change to a watched path was reported.
  bool current() const;
  // Both stamps' paths.
  void merge(const ChangeStamp& other);

 private:
  friend std::optional<ChangeStamp> watch_changes(std::span<const WatchedPath> paths);
  std::vector<std::pair<std::shared_ptr<const Counter>, std::uint64_t>> seen_;
  std::uint64_t epoch_ = 0;
};

// Call before reading the paths.
std::optional<ChangeStamp> watch_changes(std::span<const WatchedPath> paths);

}  // namespace tamsu::core::fs
