#pragma once
// Text read out of LM Studio's pages.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::auth::lm_studio::parsing {

// Five entities decoded, then tags dropped and white space collapsed.
std::string html_text(std::string_view fragment);

}  // namespace tamsu::desktop::auth::lm_studio::parsing
