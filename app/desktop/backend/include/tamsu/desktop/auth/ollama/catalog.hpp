#pragma once
// The public Ollama model library: its library page and each model's tags
// page, read by fixed markers of their HTML.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/auth/local_server/flow.hpp"

namespace tamsu::desktop::auth::ollama {

// `id` as a rule name:tag.
struct DesktopOllamaCatalogVariant : local_server::CatalogEntry {
  std::optional<std::string> size, context, input;
  bool operator==(const DesktopOllamaCatalogVariant&) const = default;
};
nlohmann::ordered_json to_json(const DesktopOllamaCatalogVariant& variant);

struct DesktopOllamaCatalogModel : local_server::CatalogEntry {
  std::optional<std::string> description;
  std::vector<std::string> sizes;
  std::optional<std::string> pulls, tags;
  std::vector<DesktopOllamaCatalogVariant> variants;  // empty from the library page
  bool operator==(const DesktopOllamaCatalogModel&) const = default;
};
nlohmann::ordered_json to_json(const DesktopOllamaCatalogModel& model);

namespace parsing {

// At most 120 models; their addresses under `library_base`.
std::vector<DesktopOllamaCatalogModel> parse_ollama_catalog_models(std::string_view page,
                                                                   std::string_view library_base);
// At most 160 tags of `name` (a model name without tag).
std::vector<DesktopOllamaCatalogVariant> parse_ollama_catalog_variants(std::string_view name, std::string_view page,
                                                                       std::string_view library_base);
// The text of the first element carrying `attribute`; none when empty.
std::optional<std::string> test_value(std::string_view html, std::string_view attribute);

}  // namespace parsing

// The library at the web origin's /library.
std::string ollama_library_base();
asio::awaitable<std::vector<DesktopOllamaCatalogModel>> desktop_ollama_catalog_models();
// The tags of the model's name (its tag dropped); none for an embedding model.
asio::awaitable<std::vector<DesktopOllamaCatalogVariant>> desktop_ollama_catalog_variants(std::string model);

}  // namespace tamsu::desktop::auth::ollama
