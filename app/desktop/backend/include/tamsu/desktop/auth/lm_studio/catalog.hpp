#pragma once
// LM Studio's public model catalogue: the catalogue page and each model's
// page for its variants, read by fixed markers of their HTML.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/auth/local_server/flow.hpp"

namespace tamsu::desktop::auth::lm_studio {

// `id` as model/variant.
struct DesktopLmStudioCatalogVariant : local_server::CatalogEntry {
  std::optional<std::string> size;
  bool operator==(const DesktopLmStudioCatalogVariant&) const = default;
};
nlohmann::ordered_json to_json(const DesktopLmStudioCatalogVariant& variant);

struct DesktopLmStudioCatalogModel : local_server::CatalogEntry {
  std::vector<std::string> sizes;
  std::optional<std::string> updated;
  std::vector<DesktopLmStudioCatalogVariant> variants;
  bool operator==(const DesktopLmStudioCatalogModel&) const = default;
};
nlohmann::ordered_json to_json(const DesktopLmStudioCatalogModel& model);

namespace parsing {

// The models of the catalogue page (no variants), by lower-case name; their
// addresses on `origin`.
std::vector<DesktopLmStudioCatalogModel> parse_catalog_models(std::string_view page, std::string_view origin);
// The variant links ("model/variant") of a model page, by lower-case name.
std::vector<DesktopLmStudioCatalogVariant> parse_catalog_variants(std::string_view page, std::string_view origin);

}  // namespace parsing

// The catalogue with each model's variants (at most 6 model pages in
// flight; a page that fails leaves its model without variants).
asio::awaitable<std::vector<DesktopLmStudioCatalogModel>> desktop_lm_studio_catalog_models();

}  // namespace tamsu::desktop::auth::lm_studio
