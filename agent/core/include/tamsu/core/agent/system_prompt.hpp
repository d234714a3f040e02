#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::core::agent {

// The base prompt, then two line feeds and `appended` when one is given (even
// an empty one).
std::string build_system_prompt(std::string_view base, std::optional<std::string_view> appended);

}  // namespace tamsu::core::agent
