#pragma once
// The markdown renderer's process-wide caches: rendered lines per block and
// width, block splits per whole text. Entries keep their text and a lookup
// compares it, so a hash collision is a miss, never another text's lines.
// Values are immutable and shared, so a hit copies nothing and no caller can
// change what the cache holds.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamsu::tui::markdown::cache {

// SipHash-1-3 with a zero key over the text's bytes and one 0xFF byte.
std::uint64_t text_hash(std::string_view text);

struct CacheKey {
  std::uint64_t hash = 0;
  std::uint16_t width = 0;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept { return k.hash ^ (std::size_t{k.width} << 48); }
};

// Least recently used map bounded in entries and in bytes (the text plus the
// cost the caller gives each value). Every operation is O(1). Thread-safe.
template <typename Value>
class LruCache {
 public:
  LruCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  std::shared_ptr<const Value> get(const CacheKey& key, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || it->second->text != text) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return it->second->value;
  }

  void put(const CacheKey& key, std::string_view text, std::shared_ptr<const Value> value, std::size_t value_bytes) {
    std::size_t bytes = text.size() + value_bytes;
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) erase(it);
    // Something larger than the whole budget would only push everything out.
    if (bytes > max_bytes_ || max_entries_ == 0) return;
    while (!order_.empty() && (map_.size() >= max_entries_ || bytes_ + bytes > max_bytes_)) {
      erase(map_.find(order_.front().key));
    }
    order_.push_back(Entry{key, std::string(text), std::move(value), bytes});
    map_.emplace(key, std::prev(order_.end()));
    bytes_ += bytes;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
    order_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    CacheKey key;
    std::string text;
    std::shared_ptr<const Value> value;
    std::size_t bytes = 0;
  };
  using Order = std::list<Entry>;

  void erase(typename std::unordered_map<CacheKey, typename Order::iterator, CacheKeyHash>::iterator it) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    map_.erase(it);
  }

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  Order order_;  // least recently used first
  std::unordered_map<CacheKey, typename Order::iterator, CacheKeyHash> map_;
  std::size_t bytes_ = 0;
};

using Lines = std::vector<std::string>;

inline constexpr std::size_t kMaxEntries = 8192;
inline constexpr std::size_t kRenderCacheBytes = std::size_t{32} << 20;
inline constexpr std::size_t kTokenCacheBytes = std::size_t{16} << 20;
inline constexpr std::size_t kHighlightCacheBytes = std::size_t{16} << 20;

// Bytes a list of lines holds, for the byte bound.
std::size_t lines_bytes(const Lines& lines);

// The rendered lines of one block at one width.
std::shared_ptr<const Lines> get_cached_render(std::uint64_t hash, std::uint16_t width, std::string_view block);
void put_cached_render(std::uint64_t hash, std::uint16_t width, std::string_view block,
                       std::shared_ptr<const Lines> lines);

// The rendered lines of a text's settled beginning (its blocks up to the last
// blank line outside a fence) at one width, joined as the renderer joins
// blocks, so that a text which starts the same (the same answer a few words
// later) renders only what follows.
struct RenderedPrefix {
  std::shared_ptr<const std::string> text;
  std::uint16_t width = 0;
  std::size_t tokens = 0;  // blocks it holds
  std::shared_ptr<const Lines> lines;
};

inline constexpr std::size_t kPrefixEntries = 16;
inline constexpr std::size_t kPrefixBytes = std::size_t{32} << 20;

// The longest stored beginning of `text` at `width`.
std::optional<RenderedPrefix> find_rendered_prefix(std::string_view text, std::uint16_t width);
// Stores `prefix` in place of the entry it grew from, when there is one.
void put_rendered_prefix(RenderedPrefix prefix, const RenderedPrefix* grew_from);

// Empties the render cache and the stored beginnings, so that what renders
// next is rendered anew (block splits come out the same whatever is cached).
void clear_caches();

}  // namespace tamsu::tui::markdown::cache
