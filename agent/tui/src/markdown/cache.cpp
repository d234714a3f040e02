/*
 * Keeps finished work for reuse in two shared stores: rendered blocks keyed by text hash and
 * width, and rendered prefixes of growing texts. A prefix lookup finds the longest stored text
 * that the given one starts with, at the same width; storing a longer one with grew_from set
 * replaces the entry it came from. One mutex guards the prefix list and its byte total, which must
 * change together.
 */
#include "tamsu/tui/markdown/cache.hpp"

#include <array>
#include <cstring>

#include "tamsu/core/text/digest.hpp"

namespace tamsu::tui::markdown::cache {
namespace {

LruCache<Lines>& render_cache() {
  static auto& cache = *new LruCache<Lines>(kMaxEntries, kRenderCacheBytes);
  return cache;
}

// A handful of entries: one per answer being streamed or laid out at a width.
struct PrefixStore {
  std::mutex mutex;
  std::list<RenderedPrefix> entries;  // most recently used first
  std::size_t bytes = 0;
};

PrefixStore& prefixes() {
  static auto& store = *new PrefixStore;
  return store;
}

std::size_t prefix_bytes(const RenderedPrefix& p) { return p.text->size() + lines_bytes(*p.lines); }

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  static constexpr std::array<unsigned char, 16> kKey{};
  core::text::SipHash13 hash(kKey);
  hash.update(text);
  // 0xFF never occurs in valid UTF-8, so it marks the end of the text unmistakably.
  hash.update("\xFF");
  return hash.finish();
}

std::size_t lines_bytes(const Lines& lines) {
  std::size_t bytes = sizeof(Lines);
  for (const auto& line : lines) bytes += sizeof(std::string) + line.capacity();
  return bytes;
}

std::shared_ptr<const Lines> get_cached_render(std::uint64_t hash, std::uint16_t width, std::string_view block) {
  return render_cache().get({hash, width}, block);
}

void put_cached_render(std::uint64_t hash, std::uint16_t width, std::string_view block,
                       std::shared_ptr<const Lines> lines) {
  // Measured before lines is moved from in the next statement.
  std::size_t bytes = lines_bytes(*lines);
  render_cache().put({hash, width}, block, std::move(lines), bytes);
}

std::optional<RenderedPrefix> find_rendered_prefix(std::string_view text, std::uint16_t width) {
  auto& store = prefixes();
  std::lock_guard lock(store.mutex);
  auto best = store.entries.end();
  for (auto it = store.entries.begin(); it != store.entries.end(); ++it) {
    if (it->width != width || !text.starts_with(*it->text)) continue;
    if (best == store.entries.end() || it->text->size() > best->text->size()) best = it;
  }
  if (best == store.entries.end()) return std::nullopt;
  // Marks the hit as recently used; splice relinks the node, so best stays valid for the copy
  // below.
  store.entries.splice(store.entries.begin(), store.entries, best);
  return *best;
}

void put_rendered_prefix(RenderedPrefix prefix, const RenderedPrefix* grew_from) {
  auto& store = prefixes();
  std::size_t bytes = prefix_bytes(prefix);
  std::lock_guard lock(store.mutex);
  // The entry this one grew from goes first, even when the new one proves too large to keep.
  if (grew_from != nullptr) {
    for (auto it = store.entries.begin(); it != store.entries.end(); ++it) {
      if (it->text == grew_from->text && it->width == grew_from->width) {
        store.bytes -= prefix_bytes(*it);
        store.entries.erase(it);
        break;
      }
    }
  }
  if (bytes > kPrefixBytes) return;
  // Evicts from the least recently used end until both limits fit; bytes alone is within
  // kPrefixBytes, so an emptied store has room for it.
  while (!store.entries.empty() && (store.entries.size() >= kPrefixEntries || store.bytes + bytes > kPrefixBytes)) {
    store.bytes -= prefix_bytes(store.entries.back());
    store.entries.pop_back();
  }
  store.entries.push_front(std::move(prefix));
  store.bytes += bytes;
}

void clear_caches() {
  render_cache().clear();
  auto& store = prefixes();
  std::lock_guard lock(store.mutex);
  store.entries.clear();
  store.bytes = 0;
}

}  // namespace tamsu::tui::markdown::cache
