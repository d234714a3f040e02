#include "tamsu/core/fs/change_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::core::fs {

// Guarded by the watcher's mutex, like everything of a watch.
struct ChangeStamp::Counter {
  std::uint64_t version = 0;
  bool gone = false;  // its folder is no longer watched
};

namespace {

using Counter = ChangeStamp::Counter;

constexpr std::uint32_t kStructure =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kWrites = IN_MODIFY | IN_CLOSE_WRITE;
constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// Folders watched at once; past this no stamp is made.
constexpr std::size_t kMaxWatches = 512;

struct Name {
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  bool content = false;
};

struct Watch {
  std::map<std::string, Name, std::less<>> names;
};

class Watcher {
 public:
  static Watcher& instance() {
    static Watcher watcher;
    return watcher;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool usable() const { return fd_.valid(); }
  std::mutex& mutex() { return mutex_; }
  std::uint64_t epoch() const { return epoch_; }

  // The counter of `name` in `folder`, the folder watched from now on; null
  // when it cannot be watched.
  std::shared_ptr<const Counter> add(const std::string& folder, const std::string& name, bool content) {
    const std::uint32_t mask = kStructure | (content ? kWrites : 0) | IN_ONLYDIR | IN_MASK_ADD;
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    if (wd < 0) return nullptr;
    auto found = watches_.find(wd);
    if (found == watches_.end()) {
      if (watches_.size() >= kMaxWatches) {
        ::inotify_rm_watch(fd_.get(), wd);
        return nullptr;
      }
      found = watches_.emplace(wd, Watch{}).first;
    }
    Name& entry = found->second.names[name];
    entry.content = entry.content || content;
    return entry.counter;
  }

  // Applies every queued report.
  void drain() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing queued
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        apply(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  Watcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      ++epoch_;  // reports were lost: no stamp made before is current
      return;
    }
    auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    const std::string_view name(event.name, event.len == 0 ? 0 : ::strnlen(event.name, event.len));
    if (name.empty()) {
      // The folder itself: whatever was read through it may differ now.
      const bool ended = (event.mask & kSelf) != 0;
      for (auto& [_, entry] : found->second.names) {
        ++entry.counter->version;
        entry.counter->gone = entry.counter->gone || ended;
      }
      if (ended) {
        // A moved folder would go on reporting under its new place.
        if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(fd_.get(), event.wd);
        watches_.erase(found);
      }
      return;
    }
    auto entry = found->second.names.find(name);
    if (entry == found->second.names.end()) return;
    if ((event.mask & kWrites) && !(event.mask & ~kWrites & ~IN_ISDIR) && !entry->second.content) return;
    ++entry->second.counter->version;
  }

  UniqueFd fd_;
  std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::unordered_map<int, Watch> watches_;
};

}  // namespace

bool ChangeStamp::current() const {
  Watcher& watcher = Watcher::instance();
  std::lock_guard lock(watcher.mutex());
  watcher.drain();
  if (epoch_ != watcher.epoch()) return false;
  for (const auto& [counter, version] : seen_) {
    if (counter->gone || counter->version != version) return false;
  }
  return true;
}

void ChangeStamp::merge(const ChangeStamp& other) {
  seen_.insert(seen_.end(), other.seen_.begin(), other.seen_.end());
  if (other.epoch_ < epoch_) epoch_ = other.epoch_;  // the older epoch: overflows since then count
}

std::optional<ChangeStamp> watch_changes(std::span<const WatchedPath> paths) {
  Watcher& watcher = Watcher::instance();
  if (!watcher.usable()) return std::nullopt;
  std::lock_guard lock(watcher.mutex());
  watcher.drain();
  ChangeStamp stamp;
  stamp.epoch_ = watcher.epoch();
  std::unordered_set<const Counter*> taken;
  for (const auto& watched : paths) {
    const std::filesystem::path path = watched.path.lexically_normal();
    if (!path.is_absolute()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
      if (part.empty()) continue;
      if (part == "..") return std::nullopt;
      parts.push_back(part.native());
    }
    // Each component is watched in its folder before it is looked at, so a
    // change after the look is reported.
    std::string folder = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      auto counter = watcher.add(folder, parts[i], last && watched.content);
      if (!counter) return std::nullopt;
      if (taken.insert(counter.get()).second) stamp.seen_.emplace_back(counter, counter->version);
      const std::string child = (folder == "/" ? folder : folder + "/") + parts[i];
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) break;  // its creation is watched
        return std::nullopt;
      }
      if (S_ISLNK(st.st_mode)) return std::nullopt;
      if (!S_ISDIR(st.st_mode)) break;
      folder = child;
    }
  }
  return stamp;
}

}  // namespace tamsu::core::fs
