#pragma once
// Checks on the document a headless browser rendered.

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace tamsu::tools::browser_fetch::content {

// A bot check, login wall or challenge: a marker anywhere in the lower-cased
// document and neither an article nor a main element.
bool is_browser_protection_page(std::string_view document);

// The canonical link, else the og:url property, exactly as written.
std::optional<std::string> extract_canonical_like_url(std::string_view document);

// The declared URL, else the address a HEAD (then GET) request ends at,
// else the requested URL; never fails.
asio::awaitable<std::string> resolve_final_url(std::string requested_url, std::string document);

}  // namespace tamsu::tools::browser_fetch::content
