#pragma once
// The process-wide cache of searches: an answer is kept for 900 seconds and
// shared by every session; at most kMaxSearchCacheEntries are kept at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/tools/web_search/ddg.hpp"
#include "tamsu/tools/web_search/input.hpp"

namespace tamsu::tools::web_search::cache {

inline constexpr std::chrono::seconds kSearchCacheTtl{900};
inline constexpr std::size_t kMaxSearchCacheEntries = 256;

struct CachedSearchValue {
  std::string query;
  std::vector<SearchChunk> results;
  std::string fetched_query;
  std::uint64_t hit_count = 0;
};

// "q={query}|allow={allowed}|block={blocked}": the query trimmed and lower
// case, each list normalised, emptied entries dropped, sorted, joined by ",".
std::string build_cache_key(const WebSearchInput& input);

// Expired entries are swept first; a copy of the value, or nothing.
std::optional<CachedSearchValue> read_cached_search(const std::string& key);
std::optional<CachedSearchValue> read_cached_search(const std::string& key, std::chrono::steady_clock::time_point now);

// Stores the value until now + 900 s, replacing the key's entry; when the
// cache is full the entry closest to expiry makes room.
void write_cached_search(std::string key, CachedSearchValue value);
void write_cached_search(std::string key, CachedSearchValue value, std::chrono::steady_clock::time_point now);

std::size_t search_cache_size();

}  // namespace tamsu::tools::web_search::cache
