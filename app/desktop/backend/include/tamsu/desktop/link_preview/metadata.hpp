#pragma once
// A link preview's record, and how it is read from a page's HTML: a tolerant
// scan of the meta tags and the title element, never a document tree.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::link_preview {

struct DesktopLinkPreviewMetadata {
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::string> image_url{};
  std::optional<std::string> image_data_url{};
  std::optional<std::string> site_name{};
  bool operator==(const DesktopLinkPreviewMetadata&) const = default;
};

// All five keys in order, an absent field as null.
std::string to_json_text(const DesktopLinkPreviewMetadata& metadata);
// Lenient: missing keys and nulls are absent, other keys are skipped; one of
// the five keys twice, or text that is no JSON object, reads as nothing.
std::optional<DesktopLinkPreviewMetadata> read_link_preview_metadata(std::string_view text);

// Whether a Content-Type value names HTML (text/html or application/xhtml+xml).
bool supported_html_media_type(std::string_view value);
// The named and numeric character references a preview needs; anything else
// stays as written.
std::string decode_html_entities(std::string_view text);
// References decoded, markup dropped, white space runs made single spaces,
// cut to `maximum` characters; nothing when no text is left.
std::optional<std::string> metadata_text(std::string_view text, std::size_t maximum);
// The preview of the page `html` served at `page_url`.
DesktopLinkPreviewMetadata link_preview_metadata(std::string_view html, const tools::web::Url& page_url);

}  // namespace tamsu::desktop::link_preview
