#include "tamsu/tui/markdown/cache.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace tamsu::tui::markdown::cache {
namespace {

// One MAC context per thread, made once: fetching the algorithm is the
// expensive part.
struct SipHash {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  SipHash() {
    mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac != nullptr) ctx = EVP_MAC_CTX_new(mac);
  }
  ~SipHash() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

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
  thread_local SipHash sip;
  static const unsigned char key[16] = {};
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  size_t out_len = 0;
  static const unsigned char kEnd = 0xFF;
  // A missing provider is a broken installation; the hash then degrades to
  // zero and every lookup compares texts, which stays correct.
  if (sip.ctx == nullptr || EVP_MAC_init(sip.ctx, key, sizeof key, params) != 1 ||
      EVP_MAC_update(sip.ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      EVP_MAC_update(sip.ctx, &kEnd, 1) != 1 || EVP_MAC_final(sip.ctx, out, &out_len, sizeof out) != 1) {
    return 0;
  }
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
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
  store.entries.splice(store.entries.begin(), store.entries, best);
  return *best;
}

void put_rendered_prefix(RenderedPrefix prefix, const RenderedPrefix* grew_from) {
  auto& store = prefixes();
  std::size_t bytes = prefix_bytes(prefix);
  std::lock_guard lock(store.mutex);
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
