/*
 * Remembers finished searches in one process-wide map, so that a repeated query can be answered
 * without a new request. build_cache_key reduces an input to a normalized string, which callers
 * pass to the read and write functions. The overloads without a time use the steady clock; those
 * with one let the caller fix "now". Access to the map goes through the mutex stored beside it.
 */
#include "tamsu/tools/web_search/cache.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::web_search::cache {

namespace {

using Clock = std::chrono::steady_clock;

// expires_at is set when the entry is written; a read does not extend it.
struct CachedSearchEntry {
  CachedSearchValue value;
  Clock::time_point expires_at;
};

struct SearchCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedSearchEntry> entries;
};

SearchCache& search_cache() {
  static SearchCache cache;
  return cache;
}

// The caller must hold cache.mutex. An entry whose expiry equals `now` is already dropped.
void sweep(SearchCache& cache, Clock::time_point now) {
  std::erase_if(cache.entries, [now](const auto& item) { return item.second.expires_at <= now; });
}

std::string joined_domains(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "";
  std::vector<std::string> domains;
  for (const auto& entry : *list) {
    std::string d = ddg::normalize_domain(entry);
    if (!d.empty()) domains.push_back(std::move(d));
  }
  std::sort(domains.begin(), domains.end());
  std::string out;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i) out += ',';
    out += domains[i];
  }
  return out;
}

}  // namespace

std::string build_cache_key(const WebSearchInput& input) {
  return "q=" + core::text::lower_chars(core::text::trim(input.query)) +
         "|allow=" + joined_domains(input.allowed_domains) + "|block=" + joined_domains(input.blocked_domains);
}

std::optional<CachedSearchValue> read_cached_search(const std::string& key) {
  return read_cached_search(key, Clock::now());
}

// Sweeping before the lookup means that whatever is found is still valid. The value is returned as
// a copy, so it can be used after the lock is released.
std::optional<CachedSearchValue> read_cached_search(const std::string& key, Clock::time_point now) {
  auto& cache = search_cache();
  std::lock_guard lock(cache.mutex);
  sweep(cache, now);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second.value;
}

void write_cached_search(std::string key, CachedSearchValue value) {
  write_cached_search(std::move(key), std::move(value), Clock::now());
}

void write_cached_search(std::string key, CachedSearchValue value, Clock::time_point now) {
  auto& cache = search_cache();
  std::lock_guard lock(cache.mutex);
  // Overwriting a key that is already present does not grow the map, so nothing has to make way
  // for it.
  if (cache.entries.size() >= kMaxSearchCacheEntries && !cache.entries.count(key)) {
    sweep(cache, now);
    if (cache.entries.size() >= kMaxSearchCacheEntries) {
      // Expired entries go first; a live one is evicted only if the map is still full. All entries
      // get the same lifetime, so the earliest expiry belongs to the entry written longest ago.
      auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(), [](const auto& a, const auto& b) {
        return a.second.expires_at < b.second.expires_at;
      });
      cache.entries.erase(oldest);
    }
  }
  cache.entries.insert_or_assign(std::move(key), CachedSearchEntry{std::move(value), now + kSearchCacheTtl});
}

// Counts expired entries too, until a read or a write to a full cache sweeps them.
std::size_t search_cache_size() {
  auto& cache = search_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

}  // namespace tamsu::tools::web_search::cache
