#pragma once
// Text read out of LM Studio's pages and property lists.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::auth::lm_studio::parsing {

// Five entities decoded, then tags dropped and white space collapsed.
std::string html_text(std::string_view fragment);

// The <string> after "<key>{key}</key>", as text; none when missing or empty.
std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key);

}  // namespace tamsu::desktop::auth::lm_studio::parsing
