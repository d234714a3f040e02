/*
 * Builds the LM Studio model catalogue by searching HTML for fixed markers instead of parsing it
 * into a tree. The list page is fetched first and turned into models; six workers then share a
 * queue and fetch each model's own page to fill in its variants. Both parsers collect links the
 * same way and tell models from variants by a slash in the id. An empty list ends the call with an
 * error, while a failed model page only costs that model its variants.
 */
#include "tamsu/desktop/auth/lm_studio/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "../web_get.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/lm_studio/parsing.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace text = core::text;

namespace {

// How the catalogue page marks a model's link and its card's pieces, and a
// model page a variant's size.
struct PageMarkers {
  std::string_view link = "href=\"/models/";
  std::string_view name = "class=\"text-lg font-medium\">";
  std::string_view size = "title=\"Model size: ";
  std::string_view size_end = " parameters";
  std::string_view updated = "Updated <!-- -->";
  std::string_view variant_size = "data-state=\"closed\">";
};
constexpr PageMarkers kMarkers;
constexpr int kPagesInFlight = 6;

// `path` is a view into the scanned page, so a Link must not outlive that text; `id` is an owned
// copy.
struct Link {
  std::size_t path_start;  // the "/" of the path
  std::size_t after;       // just after the closing quote
  std::string_view path;
  std::string id;
};

// Every model link in page order; the reading ends at a link without its closing quote.
std::vector<Link> links(std::string_view page) {
  std::vector<Link> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = page.find(kMarkers.link, pos);
    if (at == std::string_view::npos) break;
    // Six is the length of `href="`, so the path keeps its leading slash. With the marker at 100
    // and the path `/models/abc`, start is 106, close 117 and after 118, and the id becomes `abc`.
    std::size_t start = at + 6;
    std::size_t close = page.find('"', start);
    if (close == std::string_view::npos) break;
    std::string_view path = page.substr(start, close - start);
    std::string_view id = path;
    while (id.starts_with("/models/")) id.remove_prefix(8);
    while (id.starts_with('/')) id.remove_prefix(1);
    while (id.ends_with('/')) id.remove_suffix(1);
    out.push_back({start, close + 1, path, std::string(id)});
    pos = close + 1;
  }
  return out;
}

template <class T>
void sort_by_lower_name(std::vector<T>& items) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    // The name is read before the next line moves the item away. Each key is computed once, not at
    // every comparison.
    std::string key = text::to_lower_full(item.name);
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

std::optional<std::string> marked_text(std::string_view block, std::string_view marker) {
  auto raw = parsing::extract_after(block, marker);
  if (!raw) return std::nullopt;
  std::string value = parsing::html_text(*raw);
  // Blank text counts as missing, so a caller can fall back, as the model name does to its id.
  if (text::trim(value).empty()) return std::nullopt;
  return value;
}

detail::WebGet page_get(std::string url, std::shared_ptr<core::http::HttpClient> client) {
  detail::WebGet get;
  get.url = std::move(url);
  get.limit = lm_studio_system().page_limit;
  get.loopback = false;
  get.headers = {{"User-Agent", "Tamsu desktop"}};
  get.client = std::move(client);
  return get;
}

struct PageQueue {
  // Borrowed from the coroutine that owns the vector, which must keep its size while workers hold
  // references into it.
  std::vector<DesktopLmStudioCatalogModel>* models;
  std::shared_ptr<core::http::HttpClient> client;
  std::string origin;
  std::atomic<std::size_t> next{0};
};

// Takes the next model until none is left; each model is written by one worker only.
asio::awaitable<void> variant_worker(PageQueue& queue) {
  while (true) {
    // fetch_add hands out each index once: with three models, 0, 1 and 2 are worked on, and a
    // worker leaves on its first index of 3 or more.
    std::size_t i = queue.next.fetch_add(1);
    if (i >= queue.models->size()) co_return;
    auto& model = (*queue.models)[i];
    auto answer = co_await detail::web_get(page_get(model.url, queue.client));
    auto* got = std::get_if<detail::WebAnswer>(&answer);
    // A model whose page fails keeps its variants as they were, and the worker goes on to the next
    // one.
    if (!got || got->status < 200 || got->status > 299) continue;
    model.variants = parsing::parse_catalog_variants(tools::utf8_lossy(got->body), queue.origin);
  }
}

}  // namespace

namespace parsing {

std::vector<DesktopLmStudioCatalogModel> parse_catalog_models(std::string_view page, std::string_view origin) {
  std::vector<DesktopLmStudioCatalogModel> models;
  std::unordered_set<std::string> seen;
  for (auto& link : links(page)) {
    // Ids holding a slash are variants and are left to the other parser. A repeated id is dropped,
    // so the first card wins.
    if (link.id.empty() || link.id.find('/') != std::string::npos || !seen.insert(link.id).second) continue;
    std::string_view card = page.substr(link.path_start);
    // Without a closing tag, find gives npos and the card runs to the end of the page.
    card = card.substr(0, card.find("</a>"));
    DesktopLmStudioCatalogModel model;
    model.id = link.id;
    model.name = marked_text(card, kMarkers.name).value_or(link.id);
    model.url = std::string(origin) + std::string(link.path);
    std::size_t pos = 0;
    while (true) {
      std::size_t at = card.find(kMarkers.size, pos);
      if (at == std::string_view::npos) break;
      pos = at + kMarkers.size.size();
      std::size_t end = card.find(kMarkers.size_end, pos);
      // `pos` is already past this marker, so going on can't find the same one again.
      if (end == std::string_view::npos) continue;
      std::string size = html_text(card.substr(pos, end - pos));
      if (!size.empty() && std::find(model.sizes.begin(), model.sizes.end(), size) == model.sizes.end()) {
        model.sizes.push_back(std::move(size));
      }
    }
    if (auto at = card.find(kMarkers.updated); at != std::string_view::npos) {
      std::string_view age = card.substr(at + kMarkers.updated.size());
      age = age.substr(0, age.find("</div>"));
      std::string value = html_text(age);
      if (!value.empty()) model.updated = "Updated " + value;
    }
    models.push_back(std::move(model));
  }
  sort_by_lower_name(models);
  return models;
}

std::vector<DesktopLmStudioCatalogVariant> parse_catalog_variants(std::string_view page, std::string_view origin) {
  std::vector<DesktopLmStudioCatalogVariant> variants;
  std::unordered_set<std::string> seen;
  for (auto& link : links(page)) {
    if (link.id.find('/') == std::string::npos || !seen.insert(link.id).second) continue;
    // The block ends at the next model link of any kind, skipped duplicates included, so a size
    // can't come from a later entry.
    std::size_t next = page.find(kMarkers.link, link.after);
    std::string_view block =
        page.substr(link.path_start, next == std::string_view::npos ? std::string_view::npos : next - link.path_start);
    DesktopLmStudioCatalogVariant variant;
    variant.id = link.id;
    variant.name = link.id;
    variant.url = std::string(origin) + std::string(link.path);
    variant.size = marked_text(block, kMarkers.variant_size);
    variants.push_back(std::move(variant));
  }
  sort_by_lower_name(variants);
  return variants;
}

}  // namespace parsing

asio::awaitable<std::vector<DesktopLmStudioCatalogModel>> desktop_lm_studio_catalog_models() {
  using namespace asio::experimental::awaitable_operators;
  const std::string origin = lm_studio_system().web_origin;
  auto client = std::make_shared<core::http::HttpClient>();
  std::string page =
      co_await detail::web_page_text(page_get(origin + "/models", client),
                                     "Unable to fetch LM Studio catalog: ", "LM Studio catalog returned an error: ");
  auto models = parsing::parse_catalog_models(page, origin);
  if (models.empty()) throw AuthError("LM Studio catalog did not include any models.");
  PageQueue queue{&models, client, origin};
  // The workers are written out by hand, so this stops the build if the constant changes without
  // them.
  static_assert(kPagesInFlight == 6);
  auto w1 = variant_worker(queue), w2 = variant_worker(queue), w3 = variant_worker(queue);
  auto w4 = variant_worker(queue), w5 = variant_worker(queue), w6 = variant_worker(queue);
  // The queue and the models live in this coroutine's frame, and the combined await ends only when
  // all six workers have, so their references stay valid.
  co_await (std::move(w1) && std::move(w2) && std::move(w3) && std::move(w4) && std::move(w5) && std::move(w6));
  co_return models;
}

}  // namespace tamsu::desktop::auth::lm_studio
