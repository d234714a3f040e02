#pragma once
// Values read from a folder's files, one per folder, reused without reading a
// file while none of the paths they were read through changed (every writer's
// change is reported to the stamp made before the read) and the environment
// did not. Bounded: a full cache starts again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tamsu/core/env_version.hpp"
#include "tamsu/core/fs/change_watch.hpp"

namespace tamsu::runtime::desktop::detail {

template <class Value>
class StampedFolders {
 public:
  std::optional<Value> find(const std::string& folder) const {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(folder);
      if (it == entries_.end()) return std::nullopt;
      entry = it->second;
    }
    if (entry->env_version != core::env::version() || !entry->stamp.current()) return std::nullopt;
    return entry->value;
  }

  // `env_version` as read before the stamp was made.
  void store(const std::string& folder, core::fs::ChangeStamp stamp, std::uint64_t env_version, Value value) {
    auto entry = std::make_shared<const Entry>(Entry{std::move(stamp), env_version, std::move(value)});
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxFolders && !entries_.contains(folder)) entries_.clear();
    entries_.insert_or_assign(folder, std::move(entry));
  }

 private:
  struct Entry {
    core::fs::ChangeStamp stamp;
    std::uint64_t env_version = 0;
    Value value;
  };
  static constexpr std::size_t kMaxFolders = 64;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

}  // namespace tamsu::runtime::desktop::detail
